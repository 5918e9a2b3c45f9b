#pragma once
// Waiting for something observable: a condition polled until it holds or a generous deadline
// passes. The deadline is there to end a test that would otherwise hang, never to time anything.
#include <chrono>
#include <thread>

namespace kova::test {

using namespace std::chrono_literals;

// True as soon as condition() is; false when it still is not after `timeout`. The condition is
// asked once more at the deadline, so a slow last poll still counts.
template <class F>
[[nodiscard]] bool eventually(F condition, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

}  // namespace kova::test
