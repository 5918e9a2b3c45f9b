#pragma once
// The native cover of the windows that open over the whole screen (the screenshot editor and the
// colour picker). A web view that was hidden has drawn nothing since: shown again, it puts up its
// last frame (of an earlier opening, or the bare page on the first) until its page draws anew. So
// the window shows the opening's frame of the screen natively from its first paint on, in a cover
// over the web view, dimmed as the page dims it, and takes the mouse and the keys meanwhile. The
// page says when it has drawn the frame while on show; the cover goes once the web view's renders
// after that have settled and the web view's own picture is what the cover shows. Nothing the user
// does meanwhile is lost: a drag outside the region chosen (or before there is one) chooses the
// region, which the page then takes on; the rest (keys, clicks, a drag inside the region) is kept
// and handed to the page in the order it came once the page has taken over; Escape and the right
// button end the window at once. GUI thread.
#include <QImage>
#include <QMetaObject>
#include <QMouseEvent>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/held_input.hpp"

namespace fw {
class Window;
}  // namespace fw

namespace kova {

class Renders;

class FrameCover : public QWidget {
 public:
  // What the left button does on the cover: pick the pixel under the pointer, or drag out a
  // region of the frame (which the page then takes on).
  enum class Input { Pick, Region };

  struct Options {
    Input input = Input::Pick;
    // The opacity of the black laid over the frame (outside the region), as the page lays it.
    double dim = 0;
    // Pick: a left click. Not called twice for one opening unless rearmed.
    std::function<void(std::uint64_t opening)> pick = {};
    // Another button, or Escape.
    std::function<void()> cancel = {};
    // Region: the page is ready and must take on the region chosen on the cover (picture pixels).
    std::function<void(std::uint64_t opening, QRect region)> hand_region = {};
  };

  // Puts a cover over the window (once; it follows the window's size).
  static FrameCover& install(fw::Window& window, Options options);
  // The window's cover, or nullptr.
  static FrameCover* of(fw::Window& window);

  // Covers the whole window with the frame of this opening (its device pixel ratio set to the
  // window's scale factor), ready for input; the keys go to the cover.
  void cover(QImage frame, std::uint64_t opening);
  bool covering() const { return !isHidden(); }

  // A pick that failed leaves the picker open: the next click picks again.
  void rearm(std::uint64_t opening);

  // The page has drawn the opening's frame on show, with this region (none: no region). Once the
  // page holds the region chosen on the cover, the cover goes as soon as the web view shows it.
  void page_ready(std::uint64_t opening, std::optional<QRect> region = std::nullopt);

  // Takes the cover away for good: the window closes.
  void lift();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  FrameCover(fw::Window& window, Options options);

  void fit();
  QPointF picture_point(QPointF logical) const;
  QRect span(QPointF a, QPointF b) const;
  void start_drag(QPointF from);
  bool page_holds_choice() const;
  bool holding() const;
  void send_held();
  void send_to_page(HeldInput input);
  QRect logical_bounds(std::optional<QRect> region) const;
  void hand_over_when_ready();
  void lift_when_rendered();
  void rendered();
  void look();
  bool page_shows_frame() const;
  QRgb expected(int x, int y) const;
  void stop_lifting();
  void hand_input_to_page(HeldInput held);
  void pass_key_to_page(QKeyEvent* event);
  void key(QKeyEvent* event);

  fw::Window& window_;
  Options options_;
  QImage frame_;
  std::uint64_t opening_ = 0;
  bool answered_ = false;
  bool moved_ = false;
  // Region: the drag in progress (its start) and the region chosen, in picture pixels.
  std::optional<QPointF> drag_from_;
  std::optional<QRect> region_;
  // Input kept for the page: a press outside the region that is a click unless it moves on into
  // a drag, a press (with its moves) held until its release, and what came before.
  std::unique_ptr<QMouseEvent> pending_press_;
  bool holding_press_ = false;
  HeldInput held_;
  // The page's word: it has drawn the frame on show, holding this region.
  bool page_ready_ = false;
  std::optional<QRect> page_region_;
  // Lifting: the web view's renders are followed and its picture looked at, a bounded number of
  // times per opening.
  bool lifting_ = false;
  int looks_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_render_;
  std::optional<std::chrono::steady_clock::time_point> last_look_;
  QMetaObject::Connection rendered_;
  QTimer settled_;
};

}  // namespace kova
