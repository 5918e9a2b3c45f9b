#include "core/frame_cover.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QQuickWidget>
#include <QWebEngineView>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/renders.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"

namespace kova {

namespace {

constexpr const char* kName = "kova-frame-cover";
// After the page has drawn its frame on show, the cover goes once the web view's renders have
// settled: this long after the last one (the engine may hand over an older frame before the
// page's), or this long after the page said so when none comes (the web view had rendered the
// page's frame before). Renders that go on (the picker's loupe following the pointer) are the
// page's own: from this long after the first, the picture is looked at while they go on.
constexpr auto kRendersSettled = std::chrono::milliseconds(50);
constexpr auto kNoRender = std::chrono::milliseconds(250);
constexpr auto kRendersGoingOn = std::chrono::milliseconds(300);
// Each look at the web view's picture renders its scene once more on the GUI thread (tens to
// hundreds of milliseconds at 4K): looks are at least this far apart, and at most this many
// follow one word of the page; after that the cover stays (and keeps working) until the page
// speaks again.
constexpr auto kPictureAgain = std::chrono::milliseconds(150);
constexpr int kPictureLooks = 20;
// A drag shorter than this (picture pixels) chooses the whole frame, as on the page.
constexpr double kMinRegion = 4;
// What the pages draw of their own over the frame, in logical pixels: the hint at the top middle,
// the status line at the bottom middle, the picker's loupe around the pointer, the screenshot's
// size label and toolbar along the region's top and bottom edges (the toolbar right-aligned, up
// to this wide).
constexpr int kHintBottom = 80, kHintHalfWidth = 320;
constexpr int kStatusTop = 100;
constexpr int kLoupe = 240;
constexpr int kEdgeBand = 90, kToolbarWidth = 520;
constexpr QRgb kOutline = 0xff0a84ff;

// What the web view shows now, as the engine has handed it over (physical pixels); a null image
// when the engine shows the page some other way.
QImage page_picture(fw::Window& window) {
  for (fw::WebView* view : window.webviews()) {
    QWebEngineView* web = view->view();
    if (!web) continue;
    if (QQuickWidget* quick = page_widget(*web)) return quick->grabFramebuffer();
  }
  return {};
}

int dimmed(int channel, int alpha) { return (channel * (255 - alpha) + 127) / 255; }

}  // namespace

FrameCover::FrameCover(fw::Window& window, Options options)
    : QWidget(&window), window_(window), options_(std::move(options)) {
  setObjectName(kName);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setCursor(Qt::CrossCursor);
  settled_.setSingleShot(true);
  connect(&settled_, &QTimer::timeout, this, [this] { look(); });
  hide();
}

FrameCover& FrameCover::install(fw::Window& window, Options options) {
  if (FrameCover* existing = of(window)) return *existing;
  auto* cover = new FrameCover(window, std::move(options));
  window.on_resized([cover] { cover->fit(); });
  return *cover;
}

FrameCover* FrameCover::of(fw::Window& window) {
  return window.findChild<FrameCover*>(kName, Qt::FindDirectChildrenOnly);
}

void FrameCover::cover(QImage frame, std::uint64_t opening) {
  stop_lifting();
  frame_ = std::move(frame);
  opening_ = opening;
  answered_ = false;
  moved_ = false;
  drag_from_.reset();
  region_.reset();
  pending_press_.reset();
  holding_press_ = false;
  held_.clear();
  page_ready_ = false;
  page_region_.reset();
  fit();
  raise();
  show();
  setFocus(Qt::ActiveWindowFocusReason);
  update();
}

void FrameCover::fit() { setGeometry(QRect(QPoint(0, 0), window_.size())); }

void FrameCover::rearm(std::uint64_t opening) {
  if (opening == opening_) answered_ = false;
}

void FrameCover::page_ready(std::uint64_t opening, std::optional<QRect> region) {
  if (opening != opening_ || isHidden()) return;
  page_ready_ = true;
  page_region_ = region;
  hand_over_when_ready();
}

void FrameCover::lift() {
  stop_lifting();
  hide();
  frame_ = QImage();
  opening_ = 0;
  drag_from_.reset();
  region_.reset();
  pending_press_.reset();
  holding_press_ = false;
  held_.clear();
}

QPointF FrameCover::picture_point(QPointF logical) const {
  const double k = frame_.isNull() ? 1.0 : frame_.devicePixelRatio();
  return {std::clamp(logical.x() * k, 0.0, static_cast<double>(frame_.width())),
          std::clamp(logical.y() * k, 0.0, static_cast<double>(frame_.height()))};
}

// The region a drag between two points spans, in whole picture pixels: the pixels under both
// points are in it (a drag to the screen's last row takes that row in), as on the page.
QRect FrameCover::span(QPointF a, QPointF b) const {
  const double k = frame_.isNull() ? 1.0 : frame_.devicePixelRatio();
  const auto edges = [k](double from, double to, int size) {
    const int low = std::max(0, static_cast<int>(std::lround(std::floor(std::min(from, to) / k) * k)));
    const int high = std::min(size, static_cast<int>(std::lround((std::floor(std::max(from, to) / k) + 1) * k)));
    return std::pair{low, std::max(low, high)};
  };
  const auto [left, right] = edges(a.x(), b.x(), frame_.width());
  const auto [top, bottom] = edges(a.y(), b.y(), frame_.height());
  return {left, top, right - left, bottom - top};
}

// The logical rectangle the region and its outline take on the cover (all of it without one).
QRect FrameCover::logical_bounds(std::optional<QRect> region) const {
  if (!region) return rect();
  const double k = frame_.isNull() ? 1.0 : frame_.devicePixelRatio();
  const double pad = std::max(1.0, k) + 2;
  return QRectF((region->x() - pad) / k, (region->y() - pad) / k, (region->width() + 2 * pad) / k,
                (region->height() + 2 * pad) / k)
      .toAlignedRect();
}

void FrameCover::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (frame_.isNull()) {
    painter.fillRect(event->rect(), Qt::black);
    return;
  }
  painter.drawImage(QPointF(0, 0), frame_);
  const double k = frame_.devicePixelRatio();
  const std::optional<QRect> region = region_;
  const QColor dim(0, 0, 0, qRound(options_.dim * 255));
  if (!region || region->width() < 1 || region->height() < 1) {
    if (options_.dim > 0) painter.fillRect(rect(), dim);
    return;
  }
  // The four bands around the region, then its outline, as the editor page draws them.
  const QRectF r(region->x() / k, region->y() / k, region->width() / k, region->height() / k);
  const double w = width(), h = height();
  if (options_.dim > 0) {
    painter.fillRect(QRectF(0, 0, w, r.top()), dim);
    painter.fillRect(QRectF(0, r.bottom(), w, h - r.bottom()), dim);
    painter.fillRect(QRectF(0, r.top(), r.left(), r.height()), dim);
    painter.fillRect(QRectF(r.right(), r.top(), w - r.right(), r.height()), dim);
  }
  const double line = std::max(1.0, k);
  QPen pen(QColor::fromRgb(kOutline), line / k);
  pen.setDashPattern({6 * k / line, 4 * k / line});
  painter.setPen(pen);
  painter.drawRect(r.translated(0.5 / k, 0.5 / k));
}

void FrameCover::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (answered_ || frame_.isNull()) return;
  if (options_.input == Input::Pick || event->button() != Qt::LeftButton) {
    if (options_.input == Input::Region && event->button() != Qt::RightButton) return;
    answered_ = true;
    if (event->button() == Qt::LeftButton) {
      if (options_.pick) options_.pick(opening_);
    } else if (options_.cancel) {
      options_.cancel();
    }
    return;
  }
  // Before a region is chosen a left press starts one. After, the page decides what a press means
  // (a click on its toolbar, a drawing in the region): it is kept for the page, unless it is
  // outside the region and moves on into a drag, which chooses a new region.
  const QPointF p = picture_point(event->position());
  if (!region_) {
    start_drag(p);
    return;
  }
  if (QRect(*region_).contains(p.toPoint())) {
    held_.keep(*event);
    holding_press_ = true;
  } else {
    pending_press_.reset(static_cast<QMouseEvent*>(event->clone()));
  }
}

void FrameCover::start_drag(QPointF from) {
  stop_lifting();
  const QRect before = logical_bounds(region_);
  drag_from_ = from;
  region_ = span(from, from);
  update(before.united(logical_bounds(region_)));
}

void FrameCover::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  moved_ = true;
  const QPointF p = picture_point(event->position());
  if (pending_press_) {
    const QPointF from = picture_point(pending_press_->position());
    if (std::max(std::abs(p.x() - from.x()), std::abs(p.y() - from.y())) < kMinRegion) return;
    pending_press_.reset();
    start_drag(from);
  }
  if (holding_press_) {
    held_.keep(*event);
    return;
  }
  if (!drag_from_) return;
  const QRect before = logical_bounds(region_);
  region_ = span(*drag_from_, p);
  update(before.united(logical_bounds(region_)));
}

void FrameCover::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  if (pending_press_) {  // a click outside the region: the page's
    held_.keep(*pending_press_);
    pending_press_.reset();
    held_.keep(*event);
    return;
  }
  if (holding_press_) {
    held_.keep(*event);
    holding_press_ = false;
    return;
  }
  if (!drag_from_) return;
  drag_from_.reset();
  if (region_->width() < kMinRegion || region_->height() < kMinRegion)
    region_ = QRect(0, 0, frame_.width(), frame_.height());
  update();
  hand_over_when_ready();
}

void FrameCover::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }
void FrameCover::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

// Whether the page holds what the user chose on the cover: it has drawn the frame with the region
// chosen (or none, as the cover has none) and no drag is under way.
bool FrameCover::page_holds_choice() const { return page_ready_ && !drag_from_ && region_ == page_region_; }

// Whether input is being kept for the page (what comes next is kept too, to keep the order).
bool FrameCover::holding() const { return !held_.empty() || holding_press_ || pending_press_; }

// A key typed while the page holds what the user chose goes to the page at once, as it would a
// moment later (its tools take the keys, Escape among them); one typed before is kept for the
// page, but for Escape, which ends the window at once.
void FrameCover::key(QKeyEvent* event) {
  event->accept();
  if (!holding() && page_holds_choice()) {
    pass_key_to_page(event);
    return;
  }
  if (event->type() == QEvent::KeyPress && event->key() == Qt::Key_Escape) {
    if (answered_ || event->isAutoRepeat()) return;
    answered_ = true;
    held_.clear();
    if (options_.cancel) options_.cancel();
    return;
  }
  held_.keep(*event);
}

void FrameCover::pass_key_to_page(QKeyEvent* event) {
  HeldInput one;
  one.keep(*event);
  send_to_page(std::move(one));
}

// The kept input goes to the page, in the order it came.
void FrameCover::send_held() {
  HeldInput held = std::move(held_);
  held_ = HeldInput();
  send_to_page(std::move(held));
}

// The page gets the keyboard focus before the input: what the input starts there may need it (the
// clipboard takes nothing from a page without it), and the keys that follow go to the page itself.
void FrameCover::send_to_page(HeldInput input) {
  for (fw::WebView* view : window_.webviews()) {
    QWebEngineView* web = view->view();
    if (QWidget* target = web ? web->focusProxy() : nullptr) {
      view->focus();
      input.send_to(*target);
      return;
    }
  }
}

void FrameCover::keyReleaseEvent(QKeyEvent* event) { key(event); }
void FrameCover::keyPressEvent(QKeyEvent* event) { key(event); }

// The page is ready and no drag is under way: the page first takes on the region chosen on the
// cover (and says so again), then the cover goes once the web view shows it.
void FrameCover::hand_over_when_ready() {
  if (!page_ready_ || drag_from_ || isHidden()) return;
  const std::optional<QRect> region = region_;
  if (options_.input == Input::Region && region && region != page_region_) {
    page_ready_ = false;
    if (options_.hand_region) options_.hand_region(opening_, *region);
    return;
  }
  lift_when_rendered();
}

void FrameCover::lift_when_rendered() {
  if (lifting_) return;
  lifting_ = true;
  looks_ = 0;
  first_render_.reset();
  for (fw::WebView* view : window_.webviews())
    if (view->view())
      if (Renders* renders = renders_of(*view->view()))
        rendered_ = connect(renders, &Renders::rendered, this, &FrameCover::rendered, Qt::QueuedConnection);
  settled_.start(kNoRender);
}

void FrameCover::rendered() {
  if (!lifting_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!first_render_) first_render_ = now;
  if (now - *first_render_ < kRendersGoingOn) {
    settled_.start(kRendersSettled);
    return;
  }
  // Renders go on: the picture is looked at no oftener than kPictureAgain, however many come.
  if (settled_.isActive()) return;
  const auto since = last_look_ ? now - *last_look_ : std::chrono::steady_clock::duration::max();
  settled_.start(since >= kPictureAgain ? std::chrono::milliseconds(0)
                                        : std::chrono::duration_cast<std::chrono::milliseconds>(kPictureAgain - since));
}

// Lifts the cover when the web view's picture is what the cover shows; else looks again a little
// later (the engine may not have put every part of the page's frame into it yet).
void FrameCover::look() {
  if (!lifting_ || looks_ >= kPictureLooks) return;
  if (holding_press_ || pending_press_) {  // the button is down: the page takes the press with its release
    settled_.start(kPictureAgain);
    return;
  }
  ++looks_;
  last_look_ = std::chrono::steady_clock::now();
  if (page_shows_frame()) {
    const bool moved = moved_;
    HeldInput held = std::move(held_);
    held_ = HeldInput();
    lift();
    moved_ = moved;
    hand_input_to_page(std::move(held));
    return;
  }
  if (looks_ < kPictureLooks) {
    settled_.start(kPictureAgain);
  } else {
    stop_lifting();  // until the page speaks again; it takes the input meanwhile
    send_held();
  }
}

// The pixel the cover shows at a picture point: the frame, dimmed outside the region.
QRgb FrameCover::expected(int x, int y) const {
  const QRgb pixel = frame_.pixel(x, y);
  const std::optional<QRect> region = region_;
  if (region && region->contains(x, y)) return pixel;
  const int alpha = qRound(options_.dim * 255);
  return qRgb(dimmed(qRed(pixel), alpha), dimmed(qGreen(pixel), alpha), dimmed(qBlue(pixel), alpha));
}

// Points spread over the screen, away from what the page draws of its own: the web view's picture
// must show the cover's pixel at each.
bool FrameCover::page_shows_frame() const {
  if (frame_.isNull()) return false;
  const QImage picture = page_picture(window_);
  if (picture.size() != frame_.size()) return false;
  const double k = frame_.devicePixelRatio();
  const QPointF pointer = QPointF(mapFromGlobal(QCursor::pos())) * k;
  const std::optional<QRect> region = region_;
  const int w = frame_.width(), h = frame_.height();
  const auto skip = [&](int x, int y) {
    const double lx = x / k, ly = y / k, lw = w / k, lh = h / k;
    if (ly < kHintBottom && std::abs(lx - lw / 2) < kHintHalfWidth) return true;
    if (ly > lh - kStatusTop && std::abs(lx - lw / 2) < lw * 0.4) return true;
    if (std::abs(x - pointer.x()) < kLoupe * k && std::abs(y - pointer.y()) < kLoupe * k) return true;
    if (!region) return false;
    const double left = region->left() / k, right = (region->x() + region->width()) / k;
    const double top = region->top() / k, bottom = (region->y() + region->height()) / k;
    const bool across = lx > left - kToolbarWidth && lx < right + 16;
    if (across && (std::abs(ly - top) < kEdgeBand || std::abs(ly - bottom) < kEdgeBand)) return true;
    const bool along = ly > top - 4 && ly < bottom + 4;
    return along && (std::abs(lx - left) < 4 || std::abs(lx - right) < 4);
  };
  constexpr int kColumns = 24, kRows = 16;
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col < kColumns; ++col) {
      const int x = (2 * col + 1) * w / (2 * kColumns), y = (2 * row + 1) * h / (2 * kRows);
      if (skip(x, y)) continue;
      const QRgb want = expected(x, y), seen = picture.pixel(x, y);
      if (std::abs(qRed(want) - qRed(seen)) > 2 || std::abs(qGreen(want) - qGreen(seen)) > 2 ||
          std::abs(qBlue(want) - qBlue(seen)) > 2)
        return false;
    }
  }
  return true;
}

void FrameCover::stop_lifting() {
  lifting_ = false;
  settled_.stop();
  if (rendered_) disconnect(rendered_);
  rendered_ = {};
}

// The page is seen: it gets the keys, the input kept for it, and where the pointer is when it moved
// meanwhile (the moves went to the cover), so that what follows the pointer comes without waiting
// for the next move.
void FrameCover::hand_input_to_page(HeldInput held) {
  for (fw::WebView* view : window_.webviews()) {
    view->focus();
    QWebEngineView* web = view->view();
    QWidget* target = web ? web->focusProxy() : nullptr;
    if (!target) continue;
    held.send_to(*target);
    if (!moved_) continue;
    const QPointF global = QCursor::pos();
    const QPointF local = target->mapFromGlobal(global);
    if (!target->rect().contains(local.toPoint())) continue;
    QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
  }
}

}  // namespace kova
