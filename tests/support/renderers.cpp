/*
 * Finds an engine's renderer processes by walking /proc, and tells which of them draws a given
 * page. renderer_processes maps each live pid to its parent from its stat line, then keeps those
 * whose ancestry reaches `program` and whose command line holds "--type=renderer". renderer_of
 * samples those renderers' resident sizes, makes the page fill a large array, and polls until
 * exactly one renderer has grown by at least kProbeSeen. process_gone reads the same stat line.
 */
#include "support/renderers.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "support/eventually.hpp"

namespace kova::test {

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parent and the state of a process from its stat line; the name may hold anything.
struct Stat {
  pid_t parent = 0;
  char state = '?';
};

bool read_stat(pid_t pid, Stat& out) {
  const std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold ')', so the last one ends it: in "12 (a) b) S 40 …"
  // the state is two characters after it ('S') and the parent starts four after it (40).
  const auto close = text.rfind(')');
  // An unreadable or vanished process gives empty text and so false.
  if (close == std::string::npos || close + 4 >= text.size()) return false;
  out.state = text[close + 2];
  out.parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  return true;
}

long long resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long long size = 0;
  long long resident = -1;
  if (!(in >> size >> resident)) return -1;
  // statm counts pages, e.g. 1000 resident pages of 4096 bytes answer 4096000; -1 when unreadable.
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Two thirds of the probe must show up as growth, which leaves a margin for pages not yet counted.
constexpr long long kProbeBytes = 192LL << 20;
constexpr long long kProbeSeen = 128LL << 20;

}  // namespace

std::vector<pid_t> renderer_processes(pid_t program) {
  std::map<pid_t, pid_t> parent_of;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat stat;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (read_stat(pid, stat) && stat.state != 'Z') parent_of[pid] = stat.parent;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : parent_of) {
    bool below = false;
    // Climbs parents until init (1) or a pid missing from the map (0); the program itself is never
    // counted, since the climb starts at the parent.
    for (pid_t up = parent; up > 1 && !below; up = parent_of.count(up) ? parent_of[up] : 0) below = up == program;
    if (!below) continue;
    std::string line = read_all("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments are separated by NULs; spaces make the whole command line searchable.
    for (char& c : line)
      if (c == '\0') c = ' ';
    if (line.find("--type=renderer") != std::string::npos) found.push_back(pid);
  }
  return found;
}

pid_t renderer_of(CdpClient& page, pid_t program, Timeout timeout) {
  std::map<pid_t, long long> before;
  for (const pid_t pid : renderer_processes(program)) before[pid] = resident_bytes(pid);
  if (before.empty()) throw CdpError("the program has no renderer processes");
  page.evaluate("window.__rendererProbe = new Uint8Array(" + std::to_string(kProbeBytes) +
                "); window.__rendererProbe.fill(7); true");
  std::set<pid_t> grown;
  const bool one = eventually(
      [&] {
        // Each poll starts afresh, so only the growth measured now counts.
        grown.clear();
        for (const auto& [pid, size] : before)
          if (resident_bytes(pid) - size >= kProbeSeen) grown.insert(pid);
        return grown.size() == 1;
      },
      timeout);
  // The probe is released whether or not a renderer was found.
  page.evaluate("window.__rendererProbe = null; true");
  if (!one)
    throw CdpError("not exactly one renderer took the page's memory (" + std::to_string(grown.size()) + " of " +
                   std::to_string(before.size()) + ")");
  return *grown.begin();
}

bool process_gone(pid_t pid) {
  Stat stat;
  return !read_stat(pid, stat) || stat.state == 'Z';
}

}  // namespace kova::test
