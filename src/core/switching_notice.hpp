#pragma once
// The switching notice and the portal's return: web view "main" shows the setup page's notice
// while the tunnel moves to another node, and the portal comes back only once the notice has been
// on the window's pixels (the screen as the display server holds it, not only the engine's frame
// or the widget's) for long enough to be read, however soon another node carries the portal. The
// notice's page starts a renderer of its own, which takes longer than the move itself (hundreds of
// milliseconds, more on a busy machine): so the window draws the notice natively over the web
// view from the moment the move begins, and the time to read it counts from then. The cover goes
// once the web view's own picture shows the page's notice, and the portal waits for the page's
// notice on the screen as well. The engine hands its frames to the window asynchronously: a frame
// drawn by the page, or rendered by the web view's widget, may never have reached the screen when
// the portal's navigation replaces it. So the notice counts as seen only once the screen shows its
// text where the cover or the page laid it out. A notice that can't be painted (no web view, a
// hidden or minimised window) holds nothing back; nor, beyond the time to read the cover, does a
// page that hasn't laid the notice out within kLayoutWait (a busy machine starts the page's
// renderer slowly) or whose text doesn't reach the screen within kScreenWait after that (a window
// covered by another never shows it); where the screen can't be read (no X11), the notice counts
// as seen once drawn.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace fw {
class App;
}  // namespace fw

namespace kova {

class SwitchingNotice {
 public:
  static constexpr std::chrono::milliseconds kLayoutWait{10000};
  static constexpr std::chrono::milliseconds kScreenWait{3000};
  // How long the notice stays on the screen before the portal may come back.
  static constexpr std::chrono::milliseconds kReadable{500};

  SwitchingNotice();

  // Sends web view "main" to the notice (any thread).
  void show(fw::App& app);

  // Another page replaces the notice: nothing is waited for.
  void drop();

  // Waits until the notice under way has been on the screen for kReadable and its page's notice
  // has reached the screen too, or until give_up() holds (looked at every few milliseconds).
  // Blocking-pool thread; never the GUI thread.
  void wait_until_read(const std::function<bool()>& give_up);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether a picture (rgba, rows top-down) shows text of colour `ink` on a plain ground of colour
// `paper`: every pixel lies between the two colours (channel by channel: antialiased edges), a
// good part of them is the ground, and some are the ink itself.
bool shows_text(const std::uint8_t* rgba, int width, int height, std::uint32_t ink, std::uint32_t paper);

}  // namespace kova
