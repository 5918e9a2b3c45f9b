// The process table from /proc.
#include "platform/process_table.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/linux/proc_file.hpp"

namespace kova::platform {

namespace {

using linux_proc::next_word;
using linux_proc::number;
using linux_proc::read_whole;

std::string proc_path(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t at = close + 1;
  // After the name: state (3), ppid (4), ... starttime (22).
  std::string_view words[20];
  for (std::string_view& word : words) {
    word = next_word(text, at);
    if (word.empty()) return std::nullopt;
  }
  const auto ppid = number<pid_t>(words[1]);
  const auto group = number<pid_t>(words[2]);
  const auto session = number<pid_t>(words[3]);
  const auto start = number<std::uint64_t>(words[19]);
  if (!ppid || !group || !session || !start || words[0].size() != 1) return std::nullopt;
  ProcessStat stat;
  stat.ppid = *ppid;
  stat.start_ticks = *start;
  stat.state = words[0][0];
  stat.group = *group;
  stat.session = *session;
  return stat;
}

std::optional<std::uint64_t> parse_private_bytes(std::string_view smaps) {
  static constexpr std::string_view kKeys[] = {"Private_Clean:", "Private_Dirty:", "Private_Hugetlb:"};
  std::optional<std::uint64_t> total;
  std::size_t line_start = 0;
  while (line_start < smaps.size()) {
    std::size_t line_end = smaps.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = smaps.size();
    const std::string_view line = smaps.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    for (std::string_view key : kKeys) {
      if (!line.starts_with(key)) continue;
      std::size_t at = key.size();
      const auto kib = number<std::uint64_t>(next_word(line, at));
      if (kib) total = total.value_or(0) + *kib * 1024;
    }
  }
  return total;
}

std::vector<std::pair<pid_t, ProcessStat>> list_process_stats() {
  DIR* dir = ::opendir("/proc");
  if (!dir) throw std::system_error(errno, std::generic_category(), "Couldn't list /proc");
  std::vector<std::pair<pid_t, ProcessStat>> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = number<pid_t>(entry->d_name);
    if (!pid) continue;
    const auto text = read_whole(proc_path(*pid, "stat"));
    if (!text) continue;
    if (const auto stat = parse_process_stat(*text)) entries.emplace_back(*pid, *stat);
  }
  ::closedir(dir);
  return entries;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  for (const auto& [pid, stat] : list_process_stats()) entries.push_back({pid, stat.ppid});
  return entries;
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  const auto text = read_whole(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  return parse_process_stat(*text);
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  const auto stat = process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

std::optional<std::uint64_t> process_private_bytes(pid_t pid) {
  auto text = read_whole(proc_path(pid, "smaps_rollup"));
  if (!text && errno == ENOENT && ::access(proc_path(pid, "stat").c_str(), F_OK) == 0) {
    text = read_whole(proc_path(pid, "smaps"));
  }
  if (!text) return std::nullopt;
  return parse_private_bytes(*text);
}

}  // namespace kova::platform
