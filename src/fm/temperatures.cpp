/*
 * Reads the processor and NVIDIA card temperatures and caches the combined answer. Sensor and
 * temperature files go through read_small_file, which refuses non-regular and oversized files, and
 * processor values must pass in_range, so a bad source gives no value, never an error.
 * read_machine_temps tries the CPU temperature file, then the hwmon and thermal sensors, then each
 * nvidia-smi candidate, and builds {cpu, gpu, gpuName}. TempsCache keeps the last non-null reading
 * and its refresh time in a shared State, guarded by two mutexes and a busy flag that lets at most
 * one reading run at a time.
 */
#include "fm/temperatures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <thread>

#include "core/text.hpp"
#include "framework/local_pages.hpp"
#include "platform/capture.hpp"
#include "platform/programs.hpp"

namespace kova::fm {

namespace {

namespace fs = std::filesystem;

// The buffer below holds one byte more than this, so a file longer than the limit can be detected.
constexpr std::size_t kFileLimit = 4096;

struct FileText {
  std::string bytes;
  struct stat record {};
};

// A regular file's content, at most `limit` bytes; none for anything else (a FIFO or device is
// opened without blocking and refused), for a failed read, and for a file longer than the limit.
std::optional<FileText> read_small_file(const fs::path& path, std::size_t limit = kFileLimit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  FileText out;
  bool ok = ::fstat(fd, &out.record) == 0 && S_ISREG(out.record.st_mode);
  if (ok) {
    char buffer[kFileLimit + 1];
    // Reading limit + 1 bytes tells a file of exactly the limit (kept) from a longer one (refused
    // by the size check): with the default 4096, at most 4097 bytes are read.
    const std::size_t want = std::min(limit + 1, sizeof buffer);
    while (out.bytes.size() < want) {
      const ssize_t n = ::read(fd, buffer, want - out.bytes.size());
      // A read interrupted by a signal is tried again; any other error refuses the file, and a
      // zero read means end of file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (out.bytes.size() > limit) ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> read_trimmed_file(const fs::path& path) {
  const std::optional<FileText> file = read_small_file(path);
  // Callers compare the trimmed text, so a file holding "coretemp\n" matches "coretemp".
  if (!file || !text::is_valid_utf8(file->bytes)) return std::nullopt;
  return std::string(text::trim_white_space(file->bytes));
}

// The whole text as one floating-point number.
std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "45.5" parses, but "45.5C", " 45" and "+45" give none.
  // from_chars also accepts "inf" and "nan", which in_range or the finiteness test in
  // parse_nvidia_smi keep out.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<long long> parse_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> in_range(double t) {
  // The test is written negated so that NaN, for which every comparison is false, is refused too;
  // 45.67 comes back as 45.7.
  if (!(t >= 1 && t < 130)) return std::nullopt;
  return round_tenth(t);
}

// A sensor file of millidegrees, as degrees when in range.
std::optional<double> millidegrees(const fs::path& file) {
  const std::optional<std::string> text = read_trimmed_file(file);
  if (!text) return std::nullopt;
  const std::optional<long long> value = parse_integer(*text);
  if (!value) return std::nullopt;
  // "45678" is 45.678 degrees, rounded by in_range to 45.7; "-5000" or "200000" falls out of range
  // and gives none.
  return in_range(static_cast<double>(*value) / 1000.0);
}

std::vector<fs::path> entries_starting(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // rfind(prefix, 0) == 0 is a starts-with test. A folder that can't be opened gives an empty
    // list, and the sort fixes the order whatever order the listing has.
    if (name.rfind(prefix, 0) == 0) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void keep_highest(std::optional<double>& best, std::optional<double> value) {
  // An empty value never replaces the best; on a tie the earlier value stays.
  if (value && (!best || *value > *best)) best = value;
}

// The package reading of one hwmon chip: the input labelled "Package id N" or "Tctl", else (a
// chip without such labels, as cpu_thermal) its temp1_input.
std::optional<double> chip_package(const fs::path& chip) {
  std::optional<double> best;
  bool labelled = false;
  for (const fs::path& label_file : entries_starting(chip, "temp")) {
    const std::string name = label_file.filename().string();
    const std::string suffix = "_label";
    // Only "tempN_label" files count here; "temp2_label" leads to "temp2_input".
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::optional<std::string> label = read_trimmed_file(label_file);
    // Any label starting "Package id" ("Package id 0", "Package id 1") or exactly "Tctl" counts;
    // "Core 0" does not.
    if (!label || (label->rfind("Package id", 0) != 0 && *label != "Tctl")) continue;
    labelled = true;
    const std::string input = name.substr(0, name.size() - suffix.size()) + "_input";
    keep_highest(best, millidegrees(chip / input));
  }
  // labelled is set as soon as a matching label is found, even when its input is unreadable, so
  // such a chip never falls back to temp1_input.
  if (!labelled) best = millidegrees(chip / "temp1_input");
  return best;
}

}  // namespace

double round_tenth(double value) { return std::round(value * 10.0) / 10.0; }

std::optional<double> read_cpu_temp_file(const fs::path& file, std::chrono::system_clock::time_point now) {
  const std::optional<FileText> content = read_small_file(file);
  if (!content) return std::nullopt;
  // The modification time, seconds plus nanoseconds, placed on the system clock so it can be
  // compared with now.
  const auto written =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(content->record.st_mtim.tv_sec) +
          std::chrono::nanoseconds(content->record.st_mtim.tv_nsec)));
  const auto age = now - written;
  // A time in the future (negative age) or older than 60 s refuses the file; an age of exactly 60
  // s is still accepted.
  if (age < std::chrono::seconds(0) || age > std::chrono::seconds(60)) return std::nullopt;
  if (!text::is_valid_utf8(content->bytes)) return std::nullopt;
  const std::optional<double> value = parse_number(text::trim_white_space(content->bytes));
  if (!value) return std::nullopt;
  return in_range(*value);
}

std::optional<double> read_cpu_sensors(const fs::path& sys_root) {
  std::optional<double> best;
  for (const fs::path& chip : entries_starting(sys_root / "class" / "hwmon", "hwmon")) {
    const std::optional<std::string> name = read_trimmed_file(chip / "name");
    if (!name || (*name != "coretemp" && *name != "k10temp" && *name != "zenpower" && *name != "cpu_thermal")) continue;
    keep_highest(best, chip_package(chip));
  }
  // Any in-range chip reading wins; thermal zones are read only when no listed chip gave one.
  if (best) return best;
  for (const fs::path& zone : entries_starting(sys_root / "class" / "thermal", "thermal_zone")) {
    const std::optional<std::string> type = read_trimmed_file(zone / "type");
    if (!type || (*type != "acpitz" && *type != "x86_pkg_temp")) continue;
    keep_highest(best, millidegrees(zone / "temp"));
  }
  return best;
}

std::optional<GpuReading> parse_nvidia_smi(std::string_view output) {
  // Only the first line counts: text before its first comma is the temperature, the rest is the
  // name, so "45, Card A" gives 45 and "Card A".
  const std::string_view line = output.substr(0, output.find('\n'));
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::optional<double> temperature = parse_number(text::trim_white_space(line.substr(0, comma)));
  if (!temperature) return std::nullopt;
  GpuReading reading;
  // No range check here: "inf, Card A" still gives a reading with the name but no temperature.
  if (std::isfinite(*temperature)) reading.temperature = *temperature;
  reading.name = std::string(text::trim_white_space(line.substr(comma + 1)));
  return reading;
}

fw::Json read_machine_temps(const TempSources& sources) {
  std::optional<double> cpu = read_cpu_temp_file(sources.cpu_temp_file, std::chrono::system_clock::now());
  if (!cpu) cpu = read_cpu_sensors(sources.sys_root);

  std::optional<GpuReading> gpu;
  for (const std::string& candidate : sources.nvidia_smi) {
    const std::optional<std::string> program = platform::find_program(candidate);
    if (!program) continue;
    const std::optional<std::string> output =
        platform::run_capture(*program, {"--query-gpu=temperature.gpu,name", "--format=csv,noheader,nounits"},
                              {.timeout = sources.program_timeout});
    if (!output) continue;
    // The first program that answers is the one: what it printed counts, good or bad.
    gpu = parse_nvidia_smi(text::trim_white_space(fw::utf8_lossy(*output)));
    break;
  }

  fw::Json out = fw::Json::object();
  out["cpu"] = cpu ? fw::Json(*cpu) : fw::Json(nullptr);
  // gpu can be null while gpuName carries a name, for example {"gpu": null, "gpuName": "Card A"}
  // when the temperature field was not finite.
  out["gpu"] = gpu && gpu->temperature ? fw::Json(*gpu->temperature) : fw::Json(nullptr);
  out["gpuName"] = gpu ? fw::Json(gpu->name) : fw::Json(nullptr);
  return out;
}

TempsCache::TempsCache(Reader reader, Clock clock) : state_(std::make_shared<State>()) {
  state_->reader = std::move(reader);
  state_->clock = std::move(clock);
}

void TempsCache::State::read_and_store() {
  fw::Json reading = nullptr;
  try {
    reading = reader();
  } catch (...) {
    // A reading never fails; should one throw all the same, the held value stays.
  }
  // A reading that throws or comes back null leaves the held value, yet the refresh time still
  // advances, so a failing reader is retried on the normal schedule and not on every call.
  if (!reading.is_null()) {
    std::lock_guard lock(value_mutex);
    value = std::move(reading);
  }
  {
    std::lock_guard lock(refresh_mutex);
    last_refresh = clock();
  }
  // busy is cleared only after the value and the time are stored, so the next caller to take the
  // flag already sees the new refresh time.
  busy.store(false);
}

fw::Json TempsCache::get() {
  using namespace std::chrono_literals;
  std::optional<std::chrono::steady_clock::duration> age;
  {
    std::lock_guard lock(state_->refresh_mutex);
    // With no refresh yet, age stays empty and the call counts as stale.
    if (state_->last_refresh) age = state_->clock() - *state_->last_refresh;
  }
  const bool stale = !age || *age >= 60s;
  // exchange(true) hands the flag to only the caller that found it false. At an age of 70 s that
  // caller reads in its own thread while others get the held value at once; at 10 s it starts a
  // detached refresh and returns at once.
  if (stale && !state_->busy.exchange(true)) {
    state_->read_and_store();
  } else if (age && *age >= 7500ms && !state_->busy.exchange(true)) {
    std::thread([state = state_] { state->read_and_store(); }).detach();
  }
  std::lock_guard lock(state_->value_mutex);
  // Read under value_mutex so a value stored at the same moment is seen whole; the answer is null
  // until a first non-null reading is stored.
  return state_->value ? *state_->value : fw::Json(nullptr);
}

// The cache is built on the first call, exactly once even when callers race, and reads from the
// default TempSources.
fw::Json machine_temps_cached() {
  // Never destroyed: a background refresh may still run while the program exits.
  static TempsCache* cache = new TempsCache([] { return read_machine_temps(TempSources{}); });
  return cache->get();
}

}  // namespace kova::fm
