// Keep-awake holds one sleep inhibitor for as long as it is on. Unlike a thread-bound power
// request, an inhibitor belongs to the process, so it is taken and handed back by the toggle
// itself: the answer then says whether it was really had.
#include "tools/keep_awake.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/command_error.hpp"
#include "platform/sleep_inhibitor.hpp"

namespace kova::tools {

namespace {

constexpr const char* kWho = "kova";
constexpr const char* kWhy = "Keep-awake is on";

struct KeepAwake {
  std::mutex mutex;  // held for a whole toggle, bus calls included: toggles never overlap
  std::unique_ptr<platform::SleepInhibitor> held;
  std::atomic<bool> on{false};
};

// Never destroyed: an inhibitor still held at exit goes with the process (its descriptor and
// its bus connection close), with no bus call made while the program is ending.
KeepAwake& keep_awake() {
  static KeepAwake* state = new KeepAwake;
  return *state;
}

}  // namespace

void toggle_keep_awake() {
  KeepAwake& state = keep_awake();
  std::unique_lock lock(state.mutex);
  if (state.held) {
    state.on = false;
    state.held.reset();
    return;
  }
  state.held = platform::inhibit_sleep(kWho, kWhy);
  if (!state.held) throw CommandError(kCantKeepAwake);
  state.on = true;
}

bool keep_awake_on() { return keep_awake().on; }

}  // namespace kova::tools
