#pragma once
// The engine's renderer processes of a running program, for tests that take a page's renderer
// away as the kernel's out-of-memory killer would.
#include <sys/types.h>

#include <vector>

#include "support/cdp.hpp"

namespace kova::test {

// The processes below `program` (at any depth) that run as the engine's renderers.
std::vector<pid_t> renderer_processes(pid_t program);

// The renderer that draws the page. The page takes a block of memory that it fills, and the one
// renderer whose resident size grows by most of it is the page's; throws CdpError when not exactly
// one does so in time.
pid_t renderer_of(CdpClient& page, pid_t program, Timeout timeout = 20s);

// Gone, or a zombie waiting for its parent (it has ended either way).
bool process_gone(pid_t pid);

}  // namespace kova::test
