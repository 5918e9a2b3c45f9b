/*
 * Polls every 5 ms, through app.call_and_wait, until the labelled window is visible, exposed and
 * active, or the opening is superseded, the window is gone, five seconds pass or the call throws.
 */
#include "core/on_screen.hpp"

#include <QWindow>
#include <chrono>
#include <exception>
#include <thread>

#include "framework/qt/app.hpp"
#include "framework/qt/window.hpp"

namespace kova {

void wait_until_on_screen(fw::App& app, const char* label, const std::function<bool()>& current) {
  constexpr auto kShownWait = std::chrono::seconds(5);
  const auto ready = [&app, label, &current] {
    fw::Window* window = app.window(label);
    // A gone window or a superseded opening counts as ready, so the wait ends at once.
    if (!window || !current()) return true;
    const QWindow* handle = window->windowHandle();
    return window->isVisible() && handle && handle->isExposed() && window->isActiveWindow();
  };
  const auto deadline = std::chrono::steady_clock::now() + kShownWait;
  try {
    while (!app.call_and_wait(ready) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } catch (const std::exception&) {
    // kova is going away.
  }
}

}  // namespace kova
