#pragma once
// The PrintScreen key: one screenshot per physical press, whatever the key's repeat does.
#include <atomic>

namespace kova::shot {

// Follows the key's presses and releases. A press starts a screenshot only when the key was up;
// presses while it is held (the server's repeat) start nothing.
class PrintKeyState {
 public:
  // True when this press is the first of a physical press.
  bool press() { return !down_.exchange(true); }
  void release() { down_.store(false); }
  bool down() const { return down_.load(); }

 private:
  std::atomic<bool> down_{false};
};

}  // namespace kova::shot
