#include "core/switching_notice.hpp"

#include <QPointer>
#include <QRect>
#include <QUrl>
#include <QVariant>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "platform/screen.hpp"

namespace kova {

namespace {

// Where the notice's text lies in the window (physical pixels from the window's inside corner),
// and its colours.
struct Look {
  std::uint32_t window = 0;
  QRect text;
  std::uint32_t ink = 0, paper = 0;
};

// Asked of the notice's page once it has loaded (in a world of its own): its text's box (CSS
// pixels), the page's pixel ratio, the text's colour and the page's ground; null while the page
// shows something else.
constexpr char kLookScript[] = R"((() => {
  const status = document.getElementById('status'), text = document.getElementById('status-text');
  if (location.hash !== '#switching' || !status || status.hidden || !text || !text.textContent) return null;
  const box = text.getBoundingClientRect();
  const rgb = (colour) => (colour.match(/[0-9.]+/g) || []).slice(0, 3).map(Number);
  return [box.left, box.top, box.width, box.height, devicePixelRatio,
          ...rgb(getComputedStyle(text).color), ...rgb(getComputedStyle(document.body).backgroundColor)];
})())";

std::uint32_t channel(std::uint32_t colour, int shift) { return (colour >> shift) & 0xff; }

std::optional<Look> look_from(const QVariant& answer, std::uint32_t window, QPointF view_corner, double window_ratio) {
  const QVariantList v = answer.toList();
  if (v.size() != 11) return std::nullopt;
  const double ratio = v[4].toDouble();
  const double left = view_corner.x() * window_ratio + v[0].toDouble() * ratio;
  const double top = view_corner.y() * window_ratio + v[1].toDouble() * ratio;
  // A pixel in from each side: the box's edge pixels may be shared with what lies beside it.
  QRect text(static_cast<int>(left) + 1, static_cast<int>(top) + 1, static_cast<int>(v[2].toDouble() * ratio) - 2,
             static_cast<int>(v[3].toDouble() * ratio) - 2);
  if (text.width() <= 0 || text.height() <= 0) return std::nullopt;
  const auto colour = [&v](int at) {
    return static_cast<std::uint32_t>(v[at].toInt()) << 16 | static_cast<std::uint32_t>(v[at + 1].toInt()) << 8 |
           static_cast<std::uint32_t>(v[at + 2].toInt());
  };
  return Look{window, text, colour(5), colour(8)};
}

// Whether the screen shows the notice's text now. Where the screen can't be read, it counts as
// shown: nothing better can be known.
bool on_screen(const Look& look) {
  const std::optional<platform::ScreenPoint> corner = platform::window_origin(look.window);
  if (!corner) return true;
  const platform::ScreenRead read = platform::read_screen(corner->x + look.text.x(), corner->y + look.text.y(),
                                                          look.text.width(), look.text.height());
  if (!read.ok()) return true;
  return shows_text(read.rgba.data(), look.text.width(), look.text.height(), look.ink, look.paper);
}

}  // namespace

bool shows_text(const std::uint8_t* rgba, int width, int height, std::uint32_t ink, std::uint32_t paper) {
  // How far a pixel may stray from the line between the colours (blending, the ground's faint
  // gradient), and how close to a colour counts as that colour.
  constexpr int kStray = 24, kClose = 40;
  int lo[3], hi[3], ink_c[3], paper_c[3];
  for (int c = 0; c < 3; ++c) {
    ink_c[c] = static_cast<int>(channel(ink, 16 - 8 * c));
    paper_c[c] = static_cast<int>(channel(paper, 16 - 8 * c));
    lo[c] = std::min(ink_c[c], paper_c[c]) - kStray;
    hi[c] = std::max(ink_c[c], paper_c[c]) + kStray;
  }
  const auto near = [](const std::uint8_t* p, const int* to) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(p[c] - to[c]) > kClose) return false;
    return true;
  };
  long inked = 0, ground = 0;
  const long count = static_cast<long>(width) * height;
  for (long i = 0; i < count; ++i) {
    const std::uint8_t* p = rgba + i * 4;
    for (int c = 0; c < 3; ++c)
      if (p[c] < lo[c] || p[c] > hi[c]) return false;
    if (near(p, ink_c)) ++inked;
    if (near(p, paper_c)) ++ground;
  }
  // A line of text inks a few in a hundred of its box's pixels, and leaves most of them ground.
  return inked >= std::max(20L, count / 500) && ground >= count / 2;
}

struct SwitchingNotice::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t serial = 0;  // of the latest notice
  bool pending = false;
  std::optional<Look> look;  // of the latest notice, once its page has laid it out
  QPointer<QObject> watch;   // GUI thread: what follows the latest notice's page

  std::uint64_t begin() {
    std::lock_guard lock(mutex);
    pending = true;
    look.reset();
    changed.notify_all();
    return ++serial;
  }
  void done(std::uint64_t of) {
    std::lock_guard lock(mutex);
    if (of != serial) return;
    pending = false;
    changed.notify_all();
  }
  void laid_out(std::uint64_t of, const Look& laid) {
    std::lock_guard lock(mutex);
    if (of != serial) return;
    look = laid;
    changed.notify_all();
  }
};

namespace {

// GUI thread.
void navigate(const std::shared_ptr<SwitchingNotice::State>& state, fw::App& app, std::uint64_t serial) {
  delete state->watch.data();
  fw::WebView* view = app.webview("main");
  fw::Window* window = app.window("main");
  if (!view) return state->done(serial);
  const QUrl url = app.local_url("/setup.html#switching");
  view->navigate(url);
  if (!view->view() || !view->view()->isVisible() || !window || window->isMinimized()) return state->done(serial);
  // Ends with the view, or when another page has replaced the notice.
  auto* watch = new QObject(view);
  state->watch = watch;
  QObject::connect(watch, &QObject::destroyed, [state, serial] { state->done(serial); });
  QObject::connect(view, &fw::WebView::loaded, watch, [state, serial, view, watch, window, url](bool ok) {
    if (!ok) return;  // the portal's load that the notice cut short, say
    QWebEngineView* web = view->view();
    if (view->url() != url || !web || !web->page()) {
      watch->deleteLater();
      return;
    }
    const auto id = static_cast<std::uint32_t>(window->winId());
    const QPointF corner = web->mapTo(window, QPoint(0, 0));
    const double ratio = window->devicePixelRatioF();
    web->page()->runJavaScript(QString::fromLatin1(kLookScript), QWebEngineScript::ApplicationWorld,
                               [state, serial, id, corner, ratio, watch = QPointer<QObject>(watch)](const QVariant& v) {
                                 if (!watch) return;
                                 if (const std::optional<Look> look = look_from(v, id, corner, ratio))
                                   state->laid_out(serial, *look);
                               });
  });
}

}  // namespace

SwitchingNotice::SwitchingNotice() : state_(std::make_shared<State>()) {}

void SwitchingNotice::show(fw::App& app) {
  const std::uint64_t serial = state_->begin();
  const bool queued = app.run_on_main([state = state_, &app, serial] { navigate(state, app, serial); });
  if (!queued) state_->done(serial);
}

void SwitchingNotice::drop() { state_->done(state_->begin()); }

void SwitchingNotice::wait_until_read(const std::function<bool()>& give_up) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLookAgain{10};
  std::unique_lock lock(state_->mutex);
  std::uint64_t serial = 0;
  Clock::time_point deadline;
  std::optional<Clock::time_point> seen;
  bool laid_out = false;
  while (state_->pending && !give_up()) {
    if (state_->serial != serial) {  // a notice of its own for each show
      serial = state_->serial;
      deadline = Clock::now() + kLayoutWait;
      seen.reset();
      laid_out = false;
    }
    if (!laid_out && state_->look) {
      laid_out = true;
      deadline = Clock::now() + kScreenWait;
    }
    const Clock::time_point now = Clock::now();
    if (seen ? now >= *seen + kReadable : now >= deadline) break;
    if (!seen && state_->look) {
      const Look look = *state_->look;
      lock.unlock();
      const bool shown = on_screen(look);
      lock.lock();
      if (shown && state_->serial == serial) seen = Clock::now();
    }
    state_->changed.wait_for(lock, kLookAgain);
  }
  state_->pending = false;
}

}  // namespace kova
