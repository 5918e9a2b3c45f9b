// kova-hangup: started by kova with its first terminal session, in a session of its own and with
// no parent-death signal, its standard input a socket from kova. kova writes a line per change:
//   +<session> <leader's start time>   a terminal's shell was started (its pid is the session's id)
//   -<session>                         that shell has ended and is about to be reaped
// When the input ends, kova has ended. Every process group of each session still listed then gets
// SIGHUP and SIGCONT (a stopped job takes the hang-up once it runs), as the processes of a closed
// terminal window do, and the helper ends. A session is left alone when a process with its id
// runs that started at another time than its leader: that pid was taken again.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/linux/proc_file.hpp"
#include "platform/process_table.hpp"

namespace {

// Passes over the process table at the end: a group that appears during the hang-up (a job that
// forks as it ends) is hung up in the next pass.
constexpr int kPasses = 4;

using kova::platform::linux_proc::number;

// One line of kova's; lines that are not in the form above are ignored.
void take_line(std::string_view line, std::map<pid_t, std::uint64_t>& sessions) {
  if (line.size() < 2) return;
  const std::string_view rest = line.substr(1);
  if (line[0] == '-') {
    if (const auto session = number<pid_t>(rest)) sessions.erase(*session);
    return;
  }
  const auto blank = rest.find(' ');
  if (line[0] != '+' || blank == std::string_view::npos) return;
  const auto session = number<pid_t>(rest.substr(0, blank));
  const auto start = number<std::uint64_t>(rest.substr(blank + 1));
  if (session && *session > 1 && start) sessions[*session] = *start;
}

// The sessions that are still the ones kova named: the leader runs (or waits to be reaped) with
// the start time kova saw, or it is gone while other processes of its session live on (a pid
// stays taken while any process's session is named by it).
std::set<pid_t> sessions_still_ours(const std::map<pid_t, std::uint64_t>& sessions) {
  std::set<pid_t> ours;
  for (const auto& [session, start] : sessions) {
    const auto leader = kova::platform::process_stat(session);
    if (!leader || leader->start_ticks == start) ours.insert(session);
  }
  return ours;
}

void hang_up(const std::map<pid_t, std::uint64_t>& sessions) {
  const std::set<pid_t> ours = sessions_still_ours(sessions);
  if (ours.empty()) return;
  std::set<pid_t> done;
  for (int pass = 0; pass < kPasses; ++pass) {
    std::set<pid_t> groups;
    try {
      for (const auto& [pid, stat] : kova::platform::list_process_stats())
        if (!stat.ended() && ours.contains(stat.session) && stat.group > 1 && !done.contains(stat.group))
          groups.insert(stat.group);
    } catch (const std::system_error&) {
      return;  // no /proc
    }
    if (groups.empty()) return;
    for (pid_t group : groups) {
      ::kill(-group, SIGHUP);
      ::kill(-group, SIGCONT);
      done.insert(group);
    }
  }
}

}  // namespace

int main() {
  // Holds no folder of the user's while it waits.
  [[maybe_unused]] const int rc = ::chdir("/");
  std::map<pid_t, std::uint64_t> sessions;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // kova has ended
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      take_line(std::string_view(pending).substr(start, end - start), sessions);
    pending.erase(0, start);
    if (pending.size() > sizeof buffer) pending.clear();  // no line of kova's is that long
  }
  hang_up(sessions);
  return 0;
}
