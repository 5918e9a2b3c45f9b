// The memory of kova's process tree, walked depth first from its own process.
#include "tools/app_memory.hpp"

#include <unistd.h>

#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "core/command_error.hpp"
#include "platform/os_error.hpp"

namespace kova::tools {

TreeMemory measure_tree(pid_t root, const std::vector<platform::ProcessEntry>& snapshot, const ProcessProbe& probe) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const platform::ProcessEntry& entry : snapshot) {
    // Self-parented entries stay out of the child map, so no process is pushed as its own child.
    if (entry.pid != entry.ppid) children[entry.ppid].push_back(entry.pid);
  }
  TreeMemory total;
  std::set<pid_t> visited;
  // Each stack item carries the start ticks of the process it was listed under; the root's 0 lets
  // any start pass.
  std::vector<std::pair<pid_t, std::uint64_t>> stack = {{root, 0}};
  while (!stack.empty()) {
    const auto [pid, earliest] = stack.back();
    stack.pop_back();
    if (!visited.insert(pid).second) continue;
    // An unreadable start becomes the maximum: the process itself passes, but every child under it
    // whose start can be read is then dropped. Example: a parent started at 500 with a listed
    // child started at 300 means the id was reused, and the child is skipped.
    const std::uint64_t started = probe.start_ticks(pid).value_or(std::numeric_limits<std::uint64_t>::max());
    if (started < earliest) continue;
    if (const auto found = children.find(pid); found != children.end()) {
      for (pid_t child : found->second) stack.emplace_back(child, started);
    }
    if (const auto bytes = probe.private_bytes(pid)) {
      total.bytes += *bytes;
      ++total.processes;
    }
  }
  return total;
}

TreeMemory app_memory() {
  std::vector<platform::ProcessEntry> snapshot;
  try {
    snapshot = platform::list_processes();
  } catch (const std::system_error& e) {
    throw CommandError(platform::os_error_text(e.code().value()));
  }
  return measure_tree(::getpid(), snapshot, {platform::process_start_ticks, platform::process_private_bytes});
}

}  // namespace kova::tools
