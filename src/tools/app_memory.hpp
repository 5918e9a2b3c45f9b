#pragma once
// How much memory kova takes together with everything it started: its own process and every
// process descended from it (the web engine's processes, wireproxy, the terminals' shells), each
// counted once.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/process_table.hpp"

namespace kova::tools {

struct TreeMemory {
  std::uint64_t bytes = 0;      // the counted processes' private memory
  std::uint32_t processes = 0;  // how many were counted
};

struct ProcessProbe {
  std::function<std::optional<std::uint64_t>(pid_t)> start_ticks;
  std::function<std::optional<std::uint64_t>(pid_t)> private_bytes;
};

// Walks the tree under `root` through `snapshot` (parents from one listing). A process that
// started before the process it is listed under is not its descendant (its parent's id was
// reused): it and everything under it are left out. A process whose start can't be read counts
// as started last. A process whose memory can't be read is not counted, but its children are
// still visited. Each id is looked at once.
TreeMemory measure_tree(pid_t root, const std::vector<platform::ProcessEntry>& snapshot, const ProcessProbe& probe);

// measure_tree over /proc for kova's own process. Blocks for the reads of /proc: never on the GUI
// thread. Throws CommandError with the OS text when /proc can't be listed.
TreeMemory app_memory();

}  // namespace kova::tools
