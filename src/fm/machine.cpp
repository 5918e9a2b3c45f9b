/*
 * Collects the machine's figures for the page: processor load, memory, the home disk, local disks,
 * name, uptime and temperatures. The parsers take the text of /proc files, and machine_info reads
 * through a MachineSources that carries the proc root, the home folder and callables for disk
 * usage, name, uptime and temperatures. Processor load is the difference of two readings:
 * CpuSampler keeps the previous counters under a mutex, so the first call reports null. Only
 * unreadable memory figures or a failed home-disk usage fail the call; other gaps become null,
 * empty or skipped.
 */
#include "fm/machine.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/command_error.hpp"
#include "core/text.hpp"
#include "fm/temperatures.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace kova::fm {

namespace {

// Splits on runs of spaces and tabs and never yields an empty field: "  a<tab>b " gives a and b.
// The views point into line.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Text ending in a newline gives no empty last line; blank lines in between are kept as empty
    // views.
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits and must fit: "12kB", an empty string or an overflowing value
  // gives nullopt.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A whole /proc file; an error sentence of the system when it can't be opened.
std::string read_proc_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno may be 0 after a failed open, in which case ENOENT's sentence is used.
  if (!in) throw CommandError(platform::os_error_text(errno ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> try_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fw::Json percent_json(double fraction) {
  const std::optional<double> p = percent_of(fraction);
  return p ? fw::Json(*p) : fw::Json(nullptr);
}

std::string final_name(const std::string& path) {
  // "/mnt/usb" gives usb; a path ending in a slash gives an empty name.
  if (path == "/") return "/";
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string text_or_empty(std::string value) { return text::is_valid_utf8(value) ? value : std::string(); }

}  // namespace

std::optional<CpuTimes> parse_proc_stat(std::string_view stat) {
  for (std::string_view line : lines_of(stat)) {
    const std::vector<std::string_view> fields = split_fields(line);
    // Only the aggregate line, whose first field is exactly cpu, is read; cpu0 and the lines like
    // it are skipped.
    if (fields.empty() || fields[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    if (fields.size() < 5) return std::nullopt;
    std::uint64_t values[8] = {};
    for (std::size_t i = 0; i < 8; ++i) {
      // Counters missing at the end of the line stay 0; at most eight are read, so the guest
      // fields are left out.
      if (i + 1 >= fields.size()) break;
      const std::optional<std::uint64_t> v = parse_u64(fields[i + 1]);
      if (!v) return std::nullopt;
      values[i] = *v;
    }
    CpuTimes out;
    // iowait counts as idle. Example: cpu 10 0 5 80 5 gives idle 85 and total 100.
    out.idle = values[3] + values[4];
    for (std::uint64_t v : values) out.total += v;
    return out;
  }
  return std::nullopt;
}

unsigned count_processors(std::string_view stat) {
  unsigned count = 0;
  for (std::string_view line : lines_of(stat)) {
    // Counts lines starting with cpu followed by a digit; the aggregate line has a space in that
    // place.
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++count;
  }
  return count;
}

std::optional<MemoryFigures> parse_meminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  for (std::string_view line : lines_of(meminfo)) {
    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() < 2) continue;
    std::optional<std::uint64_t> value = parse_u64(fields[1]);
    if (!value) continue;
    // A kB value is turned into bytes: MemTotal: 16000 kB gives 16384000.
    if (fields.size() >= 3 && fields[2] == "kB") *value *= 1024;
    if (fields[0] == "MemTotal:") total = value;
    if (fields[0] == "MemAvailable:") available = value;
  }
  if (!total || !available) return std::nullopt;
  // available is capped at total, so used = total - available can't wrap.
  return MemoryFigures{*total, std::min(*available, *total)};
}

std::vector<platform::MountPoint> local_disks(std::string_view mountinfo) {
  std::vector<platform::MountPoint> out = platform::parse_mount_table(mountinfo);
  std::erase_if(out, [](const platform::MountPoint& m) { return m.network; });
  return out;
}

std::optional<double> percent_of(double fraction) {
  // Rounded to one decimal of a percent: 0.12345 becomes round(123.45) / 10 = 12.3; NaN or
  // infinity gives nullopt.
  const double p = std::round(fraction * 1000.0) / 10.0;
  if (!std::isfinite(p)) return std::nullopt;
  return p;
}

std::optional<double> CpuSampler::sample(const CpuTimes& now) {
  std::lock_guard lock(mutex_);
  std::optional<double> out;
  // There is no reading without an earlier one, or when total didn't grow; the new counters are
  // stored either way.
  if (previous_ && now.total > previous_->total) {
    const double total = static_cast<double>(now.total - previous_->total);
    // iowait may step back between two reads: the idle share is kept within 0 and 1.
    double idle = static_cast<double>(now.idle) - static_cast<double>(previous_->idle);
    idle = std::clamp(idle, 0.0, total);
    // Example: previous total 1000 and idle 800, now 1100 and 870, give 1 - 70/100, a load of
    // 30.0.
    out = percent_of(1.0 - idle / total);
  }
  previous_ = now;
  return out;
}

MachineSources system_machine_sources() {
  MachineSources s;
  const char* home = std::getenv("HOME");
  // An unset or empty HOME gives /.
  s.home = home && *home ? home : "/";
  s.hostname = [] {
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even when it
    // is cut short.
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return std::string(name);
  };
  s.uptime_seconds = []() -> std::uint64_t {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec);
  };
  s.temperatures = [] { return machine_temps_cached(); };
  return s;
}

fw::Json machine_info(const MachineSources& sources, CpuSampler& sampler) {
  // 1. The processor sample.
  const std::optional<std::string> stat = try_read(sources.proc_root / "stat");
  fw::Json percent = nullptr;
  unsigned cores = 0;
  if (stat) {
    if (const std::optional<CpuTimes> times = parse_proc_stat(*stat)) {
      if (const std::optional<double> p = sampler.sample(*times)) percent = *p;
    }
    cores = count_processors(*stat);
  }
  // At least one core is reported, even when stat is unreadable or lists no numbered cpu lines.
  if (cores == 0) cores = 1;

  // 2. Memory.
  const std::optional<MemoryFigures> memory = parse_meminfo(read_proc_file(sources.proc_root / "meminfo"));
  if (!memory) throw CommandError("The memory figures can't be read.");
  const std::uint64_t mem_used = memory->total - memory->available;

  // 3. The home folder's disk.
  platform::DiskSpace home;
  try {
    home = sources.usage(sources.home);
  } catch (const platform::OsError& e) {
    throw CommandError(e.what());
  }
  // free above total would wrap the subtraction, so used is 0 in that case.
  const std::uint64_t home_used = home.free > home.total ? 0 : home.total - home.free;

  // 4. The local disks; network file systems are never asked (a dead server would hang the call).
  fw::Json disks = fw::Json::array();
  const std::optional<std::string> table = try_read(sources.proc_root / "self" / "mountinfo");
  for (const platform::MountPoint& m : local_disks(table ? *table : std::string())) {
    platform::DiskSpace figures;
    try {
      figures = sources.usage(m.path);
    } catch (const std::exception&) {
      continue;  // an empty drive or a disk that went away
    }
    // Mounts that report no size at all are left out, as are paths that aren't valid UTF-8.
    if (figures.total == 0) continue;
    const std::string path = text::is_valid_utf8(m.path) ? m.path : std::string();
    if (path.empty()) continue;
    disks.push_back({{"free", figures.free}, {"label", final_name(path)}, {"path", path}, {"total", figures.total}});
  }

  // 5, 6. Name, uptime, temperatures.
  fw::Json temperatures = nullptr;
  try {
    // A missing or throwing temperatures source gives null.
    if (sources.temperatures) temperatures = sources.temperatures();
  } catch (const std::exception&) {
    temperatures = nullptr;
  }

  fw::Json out = fw::Json::object();
  out["cpu"] = {{"cores", cores}, {"load", fw::Json::array()}, {"percent", percent}};
  // A zero-sized disk reports 0.0 percent instead of dividing by zero.
  out["disk"] = {{"free", home.free},
                 {"percent", home.total == 0 ? fw::Json(0.0) : percent_json(double(home_used) / double(home.total))},
                 {"total", home.total},
                 {"used", home_used}};
  out["disks"] = std::move(disks);
  // A hostname that isn't valid UTF-8 is sent as an empty string.
  out["hostname"] = sources.hostname ? text_or_empty(sources.hostname()) : std::string();
  out["memory"] = {
      {"available", memory->available},
      {"percent", memory->total == 0 ? fw::Json(0.0) : percent_json(double(mem_used) / double(memory->total))},
      {"total", memory->total},
      {"used", mem_used}};
  out["temperatures"] = std::move(temperatures);
  out["uptime"] = sources.uptime_seconds ? sources.uptime_seconds() : std::uint64_t{0};
  return out;
}

CpuSampler& process_cpu_sampler() {
  // A function-local static, made once on first use and shared by every caller, so consecutive
  // machine_info calls measure against each other's counters.
  static CpuSampler sampler;
  return sampler;
}

}  // namespace kova::fm
