#include "core/switching_notice.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QQuickWidget>
#include <QRect>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/renders.hpp"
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

// What the notice's page shows, drawn natively: its ground, its text colour and size, the width of
// its column, and the notice's sentence.
constexpr std::uint32_t kPaper = 0x07080c, kInk = 0xebebf0;
constexpr int kTextPixels = 15, kColumnWidth = 372;
constexpr char kNoticeText[] = "The kova server isn't answering. Switching to another one\u2026";
// How often the web view's picture is looked at for the page's notice while the cover is up.
constexpr std::chrono::milliseconds kPictureAgain{20};
// The engine may hand the widget an older frame again shortly after the page's first (its
// fallback while the new renderer's frames settle in): the cover goes once the picture has shown
// the page's notice at every look for this long.
constexpr std::chrono::milliseconds kPictureSteady{100};

// The notice over web view "main", drawn by the window itself from its next paint on: the notice's
// page starts a renderer of its own and takes longer to load than the switch takes. It goes once
// the web view's own picture shows the page's notice, or when another page replaces the notice.
class NoticeCover : public QWidget {
 public:
  // Not marked opaque, though it paints every pixel: the web view under it goes on rendering the
  // page's frames into the picture that the window shows once the cover has gone.
  NoticeCover(QWidget& window, QRect area) : QWidget(&window) {
    QFont type = font();
    type.setPixelSize(kTextPixels);
    setFont(type);
    setGeometry(area);
  }

  // Where the sentence lies (logical pixels, in the cover).
  QRect text_box() const {
    const int width = std::min(kColumnWidth, std::max(1, this->width() - 48));
    QRect box = fontMetrics().boundingRect(QRect(0, 0, width, height()), kFlags, QString::fromUtf8(kNoticeText));
    box.moveCenter(rect().center());
    return box;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(static_cast<QRgb>(kPaper)));
    painter.setPen(QColor(static_cast<QRgb>(kInk)));
    painter.drawText(text_box(), kFlags, QString::fromUtf8(kNoticeText));
  }

 private:
  static constexpr int kFlags = Qt::AlignHCenter | Qt::TextWordWrap;
};

// The cover's text as a look: in physical pixels from the window's inside corner, a pixel in
// from each side.
Look cover_look(const NoticeCover& cover, std::uint32_t window, double ratio) {
  const QRect box = cover.text_box().translated(cover.pos());
  const QRect text(static_cast<int>(box.x() * ratio) + 1, static_cast<int>(box.y() * ratio) + 1,
                   static_cast<int>(box.width() * ratio) - 2, static_cast<int>(box.height() * ratio) - 2);
  return Look{window, text, kInk, kPaper};
}

// Whether the web view's picture, as its widget holds it, shows the text where `look` expects it
// (`corner`: the web view's corner in the window, physical pixels). Where the picture can't be
// had, the screen alone can tell.
bool picture_shows(QWebEngineView& web, const Look& look, QPoint corner) {
  QQuickWidget* quick = page_widget(web);
  if (!quick) return true;
  const QImage picture = quick->grabFramebuffer().convertToFormat(QImage::Format_RGBA8888);
  if (picture.isNull()) return true;
  const QRect text = look.text.translated(-corner);
  if (!picture.rect().contains(text)) return false;
  const QImage part = picture.copy(text);
  return shows_text(part.constBits(), part.width(), part.height(), look.ink, look.paper);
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
  std::optional<Look> cover;  // of the latest notice, while its cover is up
  std::optional<Look> look;   // of the latest notice, once its page has taken over from the cover
  QPointer<QObject> watch;    // GUI thread: what follows the latest notice's page

  std::uint64_t begin() {
    std::lock_guard lock(mutex);
    pending = true;
    cover.reset();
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
  void covered(std::uint64_t of, const Look& drawn) {
    std::lock_guard lock(mutex);
    if (of != serial) return;
    cover = drawn;
    changed.notify_all();
  }
  // The cover has gone: the page shows the notice from here on.
  void taken_over(std::uint64_t of, const Look& laid) {
    std::lock_guard lock(mutex);
    if (of != serial) return;
    cover.reset();
    look = laid;
    changed.notify_all();
  }
};

namespace {

// Lifts the cover once the web view's own picture shows the page's notice (so the window shows it
// on, without a gap), or after kScreenWait however it looks; then the page's notice is looked for
// on the screen. GUI thread.
void take_over(const std::shared_ptr<SwitchingNotice::State>& state, std::uint64_t serial, QObject* watch,
               QPointer<NoticeCover> cover, QPointer<QWebEngineView> web, const Look& look, QPoint corner) {
  auto* timer = new QTimer(watch);
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + SwitchingNotice::kScreenWait;
  // Since when every look has found the page's notice in the picture.
  auto steady_since = std::make_shared<std::optional<Clock::time_point>>();
  const auto look_again = [state, serial, timer, cover, web, look, corner, until, steady_since] {
    if (!web) return timer->stop();
    const auto now = Clock::now();
    if (cover && now < until) {
      if (!picture_shows(*web, look, corner)) return steady_since->reset();
      if (!*steady_since) *steady_since = now;
      if (now - **steady_since < kPictureSteady) return;
    }
    timer->stop();
    delete cover.data();
    state->taken_over(serial, look);
  };
  QObject::connect(timer, &QTimer::timeout, watch, look_again);
  timer->start(kPictureAgain);
  look_again();
}

// GUI thread.
void navigate(const std::shared_ptr<SwitchingNotice::State>& state, fw::App& app, std::uint64_t serial) {
  delete state->watch.data();
  fw::WebView* view = app.webview("main");
  fw::Window* window = app.window("main");
  if (!view) return state->done(serial);
  const QUrl url = app.local_url("/setup.html#switching");
  QWebEngineView* web = view->view();
  if (!web || !web->page() || !web->isVisible() || !window || window->isMinimized()) {
    view->navigate(url);
    return state->done(serial);
  }
  const auto id = static_cast<std::uint32_t>(window->winId());
  const QPoint corner = web->mapTo(window, QPoint(0, 0));
  const double ratio = window->devicePixelRatioF();
  const QPoint physical_corner(static_cast<int>(corner.x() * ratio), static_cast<int>(corner.y() * ratio));
  QPointer<NoticeCover> cover = new NoticeCover(*window, QRect(corner, web->size()));
  cover->show();
  cover->raise();
  state->covered(serial, cover_look(*cover, id, ratio));
  // Ends with the view, or when another page replaces the notice; the cover goes with it.
  auto* watch = new QObject(view);
  state->watch = watch;
  QObject::connect(watch, &QObject::destroyed, [state, serial, cover] {
    delete cover.data();
    state->done(serial);
  });
  QObject::connect(web->page(), &QWebEnginePage::urlChanged, watch, [watch, url](const QUrl& now) {
    if (now != url) watch->deleteLater();
  });
  view->navigate(url);
  QObject::connect(view, &fw::WebView::loaded, watch,
                   [state, serial, view, watch, cover, id, corner, physical_corner, ratio, url](bool ok) {
                     if (!ok) return;  // the portal's load that the notice cut short, say
                     QPointer<QWebEngineView> web = view->view();
                     if (view->url() != url || !web || !web->page()) {
                       watch->deleteLater();
                       return;
                     }
                     web->page()->runJavaScript(QString::fromLatin1(kLookScript), QWebEngineScript::ApplicationWorld,
                                                [state, serial, id, corner, physical_corner, ratio, cover, web,
                                                 watch = QPointer<QObject>(watch)](const QVariant& v) {
                                                  if (!watch) return;
                                                  if (const std::optional<Look> look = look_from(v, id, corner, ratio))
                                                    take_over(state, serial, watch, cover, web, *look, physical_corner);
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
  // The notice's first moment on the screen, the cover's or the page's; kNever before.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point seen = kNever;
  bool laid_out = false, page_seen = false;  // laid out: the page has taken over from the cover
  // Whether the screen shows the text of a look now, read without the lock.
  const auto shown = [&](const Look& look) {
    lock.unlock();
    const bool on = on_screen(look);
    lock.lock();
    return on && state_->serial == serial;
  };
  while (state_->pending && !give_up()) {
    if (state_->serial != serial) {  // a notice of its own for each show
      serial = state_->serial;
      deadline = Clock::now() + kLayoutWait;
      seen = kNever;
      laid_out = false;
      page_seen = false;
    }
    if (!laid_out && state_->look) {
      laid_out = true;
      deadline = Clock::now() + kScreenWait;
    }
    // The page's notice is waited for until it is on the screen, or until it can't be.
    const Clock::time_point now = Clock::now();
    const bool page_done = page_seen || now >= deadline;
    if (page_done && (seen == kNever || now - seen >= kReadable)) break;
    if (seen == kNever && state_->cover) {
      const Look cover = *state_->cover;
      if (shown(cover)) seen = Clock::now();
    }
    if (!page_seen && state_->look) {
      const Look look = *state_->look;
      if (shown(look)) {
        page_seen = true;
        if (seen == kNever) seen = Clock::now();
      }
    }
    state_->changed.wait_for(lock, kLookAgain);
  }
  state_->pending = false;
}

}  // namespace kova
