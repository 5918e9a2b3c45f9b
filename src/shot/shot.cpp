#include "shot/shot.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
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

// Window "shot" over the screen. A native Escape ends the screenshot as shot_close does, also when
// the page failed to load: the web view hands the window the key events its page left alone (for
// Escape only the release), and the editor page takes both halves of Escape itself, so a working
// page keeps its own meaning of the key (closing, or dropping an open text).
fw::Window& shot_window(fw::App& app) {
  return utility_window(app, UtilityWindowOptions{.label = "shot",
                                                  .title = "kova screenshot",
                                                  .page = "shot.html",
                                                  .dismiss = [&app] { close_shot(app); },
                                                  .escape_release_too = true});
}

// Places the window over the captured screen (physical pixels) and shows it full screen, on top
// and focused, with the page's view taking the keys.
void show_over_screen(fw::App& app, fw::Window& window, const ScreenCapture& capture) {
  const double scale = window.scale_factor() > 0 ? window.scale_factor() : 1.0;
  const QRect logical(qRound(capture.left / scale), qRound(capture.top / scale), qRound(capture.frame.width / scale),
                      qRound(capture.frame.height / scale));
  window.setFixedSize(logical.size());
  window.move(logical.topLeft());
  app.emit_to("shot", "shot:start", fw::Json{{"height", capture.frame.height}, {"width", capture.frame.width}});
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
  std::string failure;
  app.call_and_wait([&app, &screen, &failure] {
    try {
      show_over_screen(app, shot_window(app), screen);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw CommandError(failure);
}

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
