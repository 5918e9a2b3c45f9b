#include "shot/shot.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/command_error.hpp"
#include "core/hooks.hpp"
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
// How long a start waits for the editor page (built just now, it is still loading) to hold and draw
// the frame before the window shows anyway (a page that failed to load still gets the native
// Escape).
constexpr auto kPageReadyWait = std::chrono::seconds(10);
constexpr auto kListenPoll = std::chrono::milliseconds(20);

// The screenshot's starts: the number of the latest, and the latest whose frame the editor page
// holds and has drawn. The window shows only then, so that the user's first press on it meets a
// page that takes it.
class Starts {
 public:
  std::uint64_t begin() {
    std::lock_guard lock(mutex_);
    return ++latest_;
  }
  void ready(std::uint64_t start) {
    std::lock_guard lock(mutex_);
    if (start > ready_) ready_ = start;
    cv_.notify_all();
  }
  bool latest(std::uint64_t start) {
    std::lock_guard lock(mutex_);
    return start == latest_;
  }
  // Waits until the page is ready for this start or a newer start came; false when the deadline
  // passed first.
  bool wait(std::uint64_t start, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return ready_ >= start || latest_ != start; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t latest_ = 0;
  std::uint64_t ready_ = 0;
};

Starts& starts() {
  static Starts s;
  return s;
}

// Whether the editor page in the window listens for starts (a page still loading does not yet).
bool page_listens(fw::Window& window) {
  for (fw::WebView* view : window.webviews())
    if (view->listens("shot:start")) return true;
  return false;
}

// Window "shot" over the screen. A native Escape ends the screenshot as shot_close does, also when
// the page failed to load: the web view hands the window the key events its page left alone (for
// Escape only the release), and the editor page takes both halves of Escape itself, so a working
// page keeps its own meaning of the key (closing, or dropping an open text). Built at the size of
// the screen (logical pixels), so that its page is laid out for it from the start.
fw::Window& shot_window(fw::App& app, QSize logical) {
  return utility_window(app, UtilityWindowOptions{.label = "shot",
                                                  .title = "kova screenshot",
                                                  .page = "shot.html",
                                                  .dismiss = [&app] { close_shot(app); },
                                                  .size = logical,
                                                  .escape_release_too = true});
}

// The captured screen (physical pixels) in logical pixels.
QRect logical_rect(const ScreenCapture& capture) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double scale = screen && screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
  return {qRound(capture.left / scale), qRound(capture.top / scale), qRound(capture.frame.width / scale),
          qRound(capture.frame.height / scale)};
}

// Places the hidden window over the captured screen; true when its page listens for starts.
bool place_over_screen(fw::App& app, const ScreenCapture& capture) {
  const QRect logical = logical_rect(capture);
  fw::Window& window = shot_window(app, logical.size());
  window.setFixedSize(logical.size());
  window.move(logical.topLeft());
  return page_listens(window);
}

// Shows the window full screen, on top and focused, with the page's view taking the keys.
void show_over_screen(fw::Window& window) {
  window.setWindowState(window.windowState() | Qt::WindowFullScreen);
  window.show_and_focus();
  platform::span_all_monitors(static_cast<std::uint32_t>(window.winId()));
  for (fw::WebView* view : window.webviews()) view->focus();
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
      if (fw::Window* w = app.window("shot")) w->hide();
    });
  } catch (const std::exception&) {
    // Hiding is best effort.
  }
  std::this_thread::sleep_for(kSettleBeforeCapture);
  Result<ScreenCapture> capture = capture_virtual_screen();
  if (!capture.ok()) throw CommandError(capture.error);
  ScreenCapture screen = std::move(*capture.value);
  // The slot takes the pixels; only the place and size are needed from here.
  captured_frame().store(CapturedFrame{screen.frame.width, screen.frame.height, std::move(screen.frame.pixels)});
  const std::uint64_t start = starts().begin();
  const auto deadline = std::chrono::steady_clock::now() + kPageReadyWait;
  // The window is placed while hidden; its page (still loading when the window was built just
  // now) hears "shot:start" once it listens, loads and draws the frame while hidden, and says so
  // (shot_ready). Only then the window shows: a press on it is never lost on a page that isn't
  // ready for it.
  std::string failure;
  bool listening = app.call_and_wait([&app, &screen, &failure] {
    try {
      return place_over_screen(app, screen);
    } catch (const std::exception& e) {
      failure = e.what();
      return false;
    }
  });
  if (!failure.empty()) throw CommandError(failure);
  while (!listening && std::chrono::steady_clock::now() < deadline && starts().latest(start)) {
    std::this_thread::sleep_for(kListenPoll);
    listening = app.call_and_wait([&app] {
      fw::Window* window = app.window("shot");
      return window && page_listens(*window);
    });
  }
  if (!starts().latest(start)) return;  // a newer start shows the window
  app.call_and_wait([&app, &screen, start] {
    app.emit_to("shot", "shot:start",
                fw::Json{{"height", screen.frame.height}, {"start", start}, {"width", screen.frame.width}});
  });
  starts().wait(start, deadline);
  if (!starts().latest(start)) return;
  app.call_and_wait([&app, &failure] {
    try {
      fw::Window* window = app.window("shot");
      if (!window) throw std::runtime_error("The screenshot window is gone.");
      show_over_screen(*window);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw CommandError(failure);
}

void shot_ready(std::uint64_t start) { starts().ready(start); }

void close_shot(fw::App& app) {
  if (fw::Window* w = app.window("shot")) w->hide();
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
