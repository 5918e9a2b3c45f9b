#pragma once
// The system's processes as /proc shows them: who is whose parent, when each started, and how
// much memory each holds privately. Reads only; a process that ends while it is read is simply
// not there.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::platform {

struct ProcessStat {
  pid_t ppid = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  char state = 0;                 // R, S, D, T, Z, ...
  pid_t group = 0;                // the process group
  pid_t session = 0;
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// The parent, the start time, the state, the process group and the session of a /proc/<pid>/stat
// text. The command name between the
// parentheses may hold anything (blanks, ")", new lines): the fields are read after the last ")".
// None when the text has no such fields.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The bytes that the Private_Clean, Private_Dirty and Private_Hugetlb lines of a smaps or
// smaps_rollup text add up to (their figures are kB); none when it has no such line.
std::optional<std::uint64_t> parse_private_bytes(std::string_view smaps);

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
};

// Every process listed in /proc with its parent, in the listing's order. Throws std::system_error
// when /proc can't be listed.
std::vector<ProcessEntry> list_processes();
// The same with each process's whole stat.
std::vector<std::pair<pid_t, ProcessStat>> list_process_stats();

// When the process started; none when it can't be read (ended, or no /proc).
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// The process's stat; none when it can't be read.
std::optional<ProcessStat> process_stat(pid_t pid);

// The process's private resident memory from /proc/<pid>/smaps_rollup (its smaps on kernels
// without the rollup); none when it can't be read (ended, another user's, no memory at all).
std::optional<std::uint64_t> process_private_bytes(pid_t pid);

}  // namespace kova::platform
