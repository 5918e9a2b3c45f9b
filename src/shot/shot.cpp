#include "shot/shot.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QWindow>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/command_error.hpp"
#include "core/frame_cover.hpp"
#include "core/hooks.hpp"
#include "core/on_screen.hpp"
#include "core/webviews.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "platform/screen.hpp"
#include "shot/capture.hpp"
#include "shot/detail/watchdog.hpp"
#include "shot/handover.hpp"
#include "shot/hotkey.hpp"

namespace kova::shot {

namespace {

constexpr auto kSettleBeforeCapture = std::chrono::milliseconds(220);
// How long a start waits for the editor page (built just now, it is still loading) to listen for
// starts; meanwhile the window shows the frame itself, and a page that failed to load still gets
// the cover's Escape.
constexpr auto kPageListenWait = std::chrono::seconds(10);
constexpr auto kListenPoll = std::chrono::milliseconds(20);
// The editor page's dimming of the frame outside the region: black at this opacity.
constexpr double kDim = 0.45;

// The screenshot's starts: the number of the latest. A newer start supersedes an older one.
class Starts {
 public:
  std::uint64_t begin() {
    std::lock_guard lock(mutex_);
    return ++latest_;
  }
  bool latest(std::uint64_t start) {
    std::lock_guard lock(mutex_);
    return start == latest_;
  }

 private:
  std::mutex mutex_;
  std::uint64_t latest_ = 0;
};

Starts& starts() {
  static Starts s;
  return s;
}

// Whether the editor page in the window listens for starts (a page still loading does not yet).
bool page_listens(fw::Window& window) {
  for (fw::WebView* view : window.webviews())
    if (view->listens("shot:start") && view->listens("shot:region")) return true;
  return false;
}

// Window "shot" over the screen, with its cover. A native Escape ends the screenshot as shot_close
// does, also when the page failed to load: the web view hands the window the key events its page
// left alone (for Escape only the release), and the editor page takes both halves of Escape
// itself, so a working page keeps its own meaning of the key (closing, or dropping an open text).
// Built at the size of the screen (logical pixels), so that its page is laid out for it from the
// start. Until the page takes over, the cover shows the frame dimmed as the page dims it, and a
// drag on it chooses the region, which the page then takes on.
fw::Window& shot_window(fw::App& app, QSize logical) {
  const bool built = app.window("shot") != nullptr;
  fw::Window& window = utility_window(app, UtilityWindowOptions{.label = "shot",
                                                                .title = "kova screenshot",
                                                                .page = "shot.html",
                                                                .dismiss = [&app] { close_shot(app); },
                                                                .size = logical,
                                                                .escape_release_too = true,
                                                                .over_whole_screen = true});
  if (!built)
    FrameCover::install(window, FrameCover::Options{.input = FrameCover::Input::Region,
                                                    .dim = kDim,
                                                    .cancel = [&app] { close_shot(app); },
                                                    .hand_region =
                                                        [&app](std::uint64_t start, QRect r) {
                                                          app.emit_to("shot", "shot:region",
                                                                      fw::Json{{"height", r.height()},
                                                                               {"start", start},
                                                                               {"width", r.width()},
                                                                               {"x", r.x()},
                                                                               {"y", r.y()}});
                                                        }});
  return window;
}

// The screen's scale factor (physical pixels a logical one).
double screen_scale() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen && screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
}

// Places the window over the whole screen with the frame on its cover, and shows it on top with
// the keys. GUI thread.
void show_over_screen(fw::App& app, const QImage& frame, std::uint64_t start) {
  const double scale = screen_scale();
  const QSize logical(qRound(frame.width() / scale), qRound(frame.height() / scale));
  fw::Window& window = shot_window(app, logical);
  window.setFixedSize(logical);
  window.move(0, 0);
  QImage shown = frame;
  shown.setDevicePixelRatio(window.scale_factor() > 0 ? window.scale_factor() : scale);
  FrameCover* cover = FrameCover::of(window);
  if (cover) cover->cover(shown, start);
  window.setWindowState(window.windowState() | Qt::WindowFullScreen);
  window.show_and_focus();
  platform::span_all_monitors(static_cast<std::uint32_t>(window.winId()));
  if (cover && cover->covering()) {
    cover->setFocus(Qt::ActiveWindowFocusReason);
  } else {
    for (fw::WebView* view : window.webviews()) view->focus();
  }
}

// Tells the editor page of the start once it listens (a window built just now holds a page that
// is still loading); the page loads the frame, draws it and says so (shot_ready). A page that
// never listens leaves the frame on the cover. Gives up when a newer start came.
void tell_page(fw::App& app, std::uint32_t width, std::uint32_t height, std::uint64_t start) {
  try {
    const auto deadline = std::chrono::steady_clock::now() + kPageListenWait;
    const auto listening = [&app] {
      fw::Window* window = app.window("shot");
      return window && page_listens(*window);
    };
    while (starts().latest(start) && !app.call_and_wait(listening)) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(kListenPoll);
    }
    app.call_and_wait([&app, width, height, start] {
      if (!starts().latest(start)) return;
      app.emit_to("shot", "shot:start", fw::Json{{"height", height}, {"start", start}, {"width", width}});
    });
  } catch (const std::exception&) {
    // kova is going away, or the page with it: the cover keeps the frame meanwhile.
  }
}

// The unclaimed-picture watchdogs: sleeping threads that the exit clean-up wakes and waits for.
class Watchdogs {
 public:
  void start(std::chrono::milliseconds wait, std::function<void()> on_time) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    ++live_;
    std::thread([this, wait, on_time = std::move(on_time)] {
      std::unique_lock lock(mutex_);
      const bool stopped = cv_.wait_for(lock, wait, [this] { return stopped_; });
      if (!stopped) {
        lock.unlock();
        on_time();
        lock.lock();
      }
      --live_;
      cv_.notify_all();
    }).detach();
  }

  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int live_ = 0;
  bool stopped_ = false;
};

Watchdogs& watchdogs() {
  static Watchdogs w;
  return w;
}

// The PrintScreen key of this run.
struct Hotkey {
  std::mutex mutex;
  bool started = false;
  std::unique_ptr<platform::GlobalKey> key;
  PrintKeyState print;
};

Hotkey& hotkey() {
  static Hotkey h;
  return h;
}

// What a fresh press of the key does: unless a screenshot is on screen already, start one on
// the blocking pool and drop its result.
void on_print_pressed(fw::App& app) {
  app.runtime().spawn_blocking([&app] {
    try {
      const bool showing = app.call_and_wait([&app] {
        fw::Window* w = app.window("shot");
        return w && w->is_visible_now();
      });
      if (!showing) shot_start(app);
    } catch (const std::exception&) {
      // A start from the key has nobody to answer.
    }
  });
}

}  // namespace

bool screen_available() { return platform::x11_session(QGuiApplication::platformName().toStdString()); }

void shot_start(fw::App& app) {
  if (!screen_available()) throw CommandError(kNeedsX11);
  try {
    app.call_and_wait([&app] {
      hooks(app).hide_flyout(app);
      hooks(app).close_picker(app);
      if (fw::Window* w = app.window("shot")) {
        w->hide();
        if (FrameCover* cover = FrameCover::of(*w)) cover->lift();
      }
    });
  } catch (const std::exception&) {
    // Hiding is best effort.
  }
  std::this_thread::sleep_for(kSettleBeforeCapture);
  // One buffer of the whole screen, as the server sent it: the cover paints it as it is, and the
  // page's copy is turned into RGBA when it asks for it.
  platform::ScreenPixels screen = platform::read_whole_screen();
  if (!screen.ok()) throw CommandError(screen.error == kNothingToRead ? kNothingToRead : kScreenNotRead);
  // The image shares the buffer; it lives as long as any copy of the image does.
  const QImage frame(
      screen.data.get(), static_cast<int>(screen.width), static_cast<int>(screen.height),
      static_cast<qsizetype>(screen.stride), QImage::Format_RGB32,
      [](void* owner) { delete static_cast<std::shared_ptr<std::uint8_t>*>(owner); },
      new std::shared_ptr<std::uint8_t>(screen.data));
  const std::uint32_t width = screen.width, height = screen.height;
  captured_frame().store(std::move(screen));
  const std::uint64_t start = starts().begin();
  // The window shows at once, the frame on its cover; the page hears of the start meanwhile.
  std::string failure;
  app.call_and_wait([&app, &frame, start, &failure] {
    try {
      if (starts().latest(start)) show_over_screen(app, frame, start);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw CommandError(failure);
  app.runtime().spawn_blocking([&app, width, height, start] { tell_page(app, width, height, start); });
  wait_until_on_screen(app, "shot", [start] { return starts().latest(start); });
}

void shot_ready(fw::App& app, std::uint64_t start, std::optional<QRect> region) {
  if (!starts().latest(start)) return;
  if (fw::Window* window = app.window("shot"))
    if (FrameCover* cover = FrameCover::of(*window)) cover->page_ready(start, region);
}

void close_shot(fw::App& app) {
  if (fw::Window* w = app.window("shot")) {
    w->hide();
    if (FrameCover* cover = FrameCover::of(*w)) cover->lift();
  }
  captured_frame().clear();
}

void start_shot_hotkey(fw::App& app, const std::function<void(const std::string& line)>& report) {
  Hotkey& h = hotkey();
  std::lock_guard lock(h.mutex);
  if (h.started) return;
  h.started = true;
  if (!screen_available()) return;  // no global keys outside X11; kova runs on
  fw::App* target = &app;
  platform::GlobalKey::Start start =
      platform::GlobalKey::take(platform::kKeysymPrint, [target](platform::GlobalKey::Event event) {
        PrintKeyState& print = hotkey().print;
        if (event == platform::GlobalKey::Event::Release) {
          print.release();
        } else if (print.press()) {
          on_print_pressed(*target);
        }
      });
  switch (start.outcome) {
    case platform::GlobalKey::Outcome::Taken:
      h.key = std::move(start.key);
      break;
    case platform::GlobalKey::Outcome::HeldByOther:
      report("PrintScreen: another program holds the key, so kova runs without it.");
      break;
    case platform::GlobalKey::Outcome::NoKey:
    case platform::GlobalKey::Outcome::NoDisplay:
      report("PrintScreen: the key can't be taken (" + start.detail + ").");
      break;
  }
}

void stop_shot(fw::App&) {
  std::unique_ptr<platform::GlobalKey> key;
  {
    std::lock_guard lock(hotkey().mutex);
    key = std::move(hotkey().key);
  }
  key.reset();  // joins the key's thread outside the lock
  watchdogs().stop();
}

namespace detail {
void start_unclaimed_watchdog(fw::App& app, const std::string& id) {
  watchdogs().start(unclaimed_wait(), [&app, id] {
    if (!pending_shots().take(id)) return;
    app.emit_to("shot", "shot:saved", fw::Json{{"error", kUnclaimedText}, {"id", id}, {"path", nullptr}});
  });
}
}  // namespace detail

}  // namespace kova::shot
