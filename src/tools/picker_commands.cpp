// The colour picker's window and commands. X11 cannot leave a window out of a screen read, so the
// picker samples a frame of the screen taken just before its window is shown, and the window shows
// that same frame under the loupe: what the user sees is what is picked. The page fetches the
// frame as a PNG (raw bytes, picker_frame) and says when it has it on screen (picker_painted);
// only then is the window shown, so the user never sees an empty or an older frame. The frame is
// dropped when the picker closes.
#include <QBuffer>
#include <QByteArray>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "core/webviews.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "platform/screen.hpp"
#include "shot/capture.hpp"
#include "shot/shot.hpp"
#include "tools/clipboard.hpp"
#include "tools/clipboard_commands.hpp"
#include "tools/picker.hpp"
#include "tools/picker_commands.hpp"

namespace kova::tools {

namespace {

// Hiding a window is asynchronous on X11: wait before reading the screen, so that the flyout and
// an earlier picker are gone from the frame.
constexpr auto kSettleBeforeCapture = std::chrono::milliseconds(220);
constexpr auto kPageLoadWait = std::chrono::seconds(10);
// How long a start waits for the page to paint its frame; a page that never says so still gets
// its window shown then, with a working picker.
constexpr auto kPaintWait = std::chrono::seconds(10);
// zlib's fastest level in Qt's PNG writer (quality 80): a screen shrinks many times over in a
// fraction of the time the stronger levels take, and stays exact.
constexpr int kFramePngQuality = 80;
constexpr const char* kFrameGone = "The picker's frame is gone.";

// The picker's openings: the number of the latest start, its frame as a PNG until the page has
// painted it, and the last opening the page painted. A newer start supersedes an older one that
// still waits.
class Openings {
 public:
  std::uint64_t begin(QByteArray png) {
    std::lock_guard lock(mutex_);
    png_ = std::make_shared<const QByteArray>(std::move(png));
    return ++latest_;
  }
  std::shared_ptr<const QByteArray> png(std::uint64_t opening) const {
    std::lock_guard lock(mutex_);
    return opening == latest_ ? png_ : nullptr;
  }
  void painted(std::uint64_t opening) {
    {
      std::lock_guard lock(mutex_);
      if (opening != latest_) return;
      painted_ = opening;
      png_.reset();
    }
    changed_.notify_all();
  }
  // Waits until the page painted this opening (true) or a newer one began or the time is up
  // (false).
  bool wait_painted(std::uint64_t opening, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return painted_ == opening || latest_ != opening; });
    return painted_ == opening;
  }
  bool latest(std::uint64_t opening) const {
    std::lock_guard lock(mutex_);
    return opening == latest_;
  }
  // A newer opening begins nowhere: whatever waits gives up, and the PNG goes.
  void close() {
    {
      std::lock_guard lock(mutex_);
      png_.reset();
      ++latest_;
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t latest_ = 0;
  std::uint64_t painted_ = 0;
  std::shared_ptr<const QByteArray> png_;
};

Openings& openings() {
  static Openings o;
  return o;
}

// The frame goes and a start that still waits for its page gives up without showing the window.
void close_picker_frame() {
  openings().close();
  picker_frame().clear();
}

// Window "picker" over the screen; a native Escape or the window manager's close cancels, also
// when the page failed to load.
fw::Window& picker_window(fw::App& app) {
  return utility_window(app, UtilityWindowOptions{.label = "picker",
                                                  .title = "kova color picker",
                                                  .page = "picker.html",
                                                  .dismiss = [&app] { close_picker(app); }});
}

// The frame as a PNG for the page's background (the screen has no transparency: RGB only).
QByteArray frame_png(const ScreenFrame& frame) {
  const QImage image(frame.rgba.data(), static_cast<int>(frame.width), static_cast<int>(frame.height),
                     static_cast<qsizetype>(frame.width) * 4, QImage::Format_RGBX8888);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG", kFramePngQuality);
  return png;
}

struct Grab {
  std::int32_t x = 0, y = 0;
  std::array<Rgb, kPickerCells> grid{};
};

// The cursor and the pixels around it: from the picker's frame, or read from the screen when no
// frame is held.
Grab grab_cursor_pixels() {
  const std::optional<platform::ScreenPoint> cursor = platform::pointer_position();
  if (!cursor) throw CommandError(kNoCursor);
  Grab grab{cursor->x, cursor->y, {}};
  if (auto grid = picker_frame().grid(grab.x, grab.y)) {
    grab.grid = *grid;
    return grab;
  }
  const int half = kPickerSide / 2;
  platform::ScreenRead read = platform::read_screen(grab.x - half, grab.y - half, kPickerSide, kPickerSide);
  if (!read.ok()) throw CommandError(shot::kScreenNotRead);
  ScreenFrame frame{grab.x - half, grab.y - half, kPickerSide, kPickerSide, std::move(read.rgba)};
  grab.grid = grid_around(frame, grab.x, grab.y);
  return grab;
}

void picker_start(fw::App& app) {
  if (!platform::x11_session(QGuiApplication::platformName().toStdString())) throw CommandError(shot::kNeedsX11);
  try {
    app.call_and_wait([&app] {
      hooks(app).hide_flyout(app);
      if (fw::Window* w = app.window("picker")) w->hide();
    });
  } catch (const std::exception&) {
    // Hiding is best effort.
  }
  std::this_thread::sleep_for(kSettleBeforeCapture);
  shot::Result<shot::ScreenCapture> capture = shot::capture_virtual_screen();
  if (!capture.ok()) throw CommandError(capture.error);
  shot::ScreenCapture& screen = *capture.value;
  ScreenFrame frame{screen.left, screen.top, screen.frame.width, screen.frame.height, std::move(screen.frame.pixels)};
  QByteArray png = frame_png(frame);
  const QRect physical(screen.left, screen.top, static_cast<int>(frame.width), static_cast<int>(frame.height));
  picker_frame().store(std::move(frame));
  const std::uint64_t opening = openings().begin(std::move(png));
  std::string failure;
  // A window built just now holds a page that is still loading: give it time to listen, so that
  // the first opening shows the screen too. A page that never listens still gets a working picker.
  const auto listening = [&app, &failure] {
    try {
      fw::Window& window = picker_window(app);
      for (fw::WebView* view : window.webviews())
        if (view->listens("picker:frame") && view->listens("picker:start")) return true;
    } catch (const std::exception& e) {
      failure = e.what();
      return true;
    }
    return false;
  };
  const auto page_deadline = std::chrono::steady_clock::now() + kPageLoadWait;
  while (!app.call_and_wait(listening) && std::chrono::steady_clock::now() < page_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!failure.empty()) {
    close_picker_frame();
    throw CommandError(failure);
  }
  // Placed and told while still hidden; the page fetches the frame and paints it.
  app.call_and_wait([&app, &physical, &failure, opening] {
    try {
      fw::Window& window = picker_window(app);
      const double scale = window.scale_factor() > 0 ? window.scale_factor() : 1.0;
      window.setFixedSize(qRound(physical.width() / scale), qRound(physical.height() / scale));
      window.move(qRound(physical.left() / scale), qRound(physical.top() / scale));
      app.emit_to("picker", "picker:frame",
                  fw::Json{{"frame", opening}, {"height", physical.height()}, {"width", physical.width()}});
      app.emit_to("picker", "picker:start", nullptr);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) {
    close_picker_frame();
    throw CommandError(failure);
  }
  openings().wait_painted(opening, std::chrono::steady_clock::now() + kPaintWait);
  app.call_and_wait([&app, &failure, opening] {
    // A newer start shows the window itself; a pick or a cancel meanwhile closed this one.
    if (!openings().latest(opening)) return;
    try {
      fw::Window& window = picker_window(app);
      window.setWindowState(window.windowState() | Qt::WindowFullScreen);
      window.show_and_focus();
      platform::span_all_monitors(static_cast<std::uint32_t>(window.winId()));
      for (fw::WebView* view : window.webviews()) view->focus();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) {
    close_picker_frame();
    throw CommandError(failure);
  }
}

void send_recent(fw::App& app) {
  try {
    app.emit_to("music", "picker:recent", fw::Json(recent_colours().list()));
  } catch (const std::exception&) {
    // Nobody to tell.
  }
}

void hide_picker(fw::App& app) {
  try {
    app.call_and_wait([&app] { close_picker(app); });
  } catch (const std::exception&) {
    close_picker_frame();
  }
}

}  // namespace

void close_picker(fw::App& app) {
  if (fw::Window* w = app.window("picker")) w->hide();
  close_picker_frame();
}

void wire_picker_commands(Dispatcher& dispatcher) {
  dispatcher.wire("picker_start", [](fw::App& app, fw::Invoke& invoke) {
    picker_start(app);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("picker_frame", [](fw::App&, fw::Invoke& invoke) {
    const std::shared_ptr<const QByteArray> png = openings().png(fw::arg<std::uint64_t>(invoke, "frame"));
    if (!png) throw CommandError(kFrameGone);
    invoke.responder->resolve_bytes(fw::Bytes(png->begin(), png->end()));
  });
  dispatcher.wire("picker_painted", [](fw::App&, fw::Invoke& invoke) {
    openings().painted(fw::arg<std::uint64_t>(invoke, "frame"));
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("picker_at", [](fw::App&, fw::Invoke& invoke) {
    const Grab grab = grab_cursor_pixels();
    invoke.responder->resolve(picker_sample(grab.grid, grab.x, grab.y));
  });
  dispatcher.wire("picker_pick", [](fw::App& app, fw::Invoke& invoke) {
    const Grab grab = grab_cursor_pixels();
    const std::string colour = colour_text(grab.grid[kPickerCells / 2]);
    hide_picker(app);
    const std::string failure = write_clipboard_text(app, colour);
    if (!failure.empty()) throw CommandError(failure);
    recent_colours().add(colour);
    send_recent(app);
    invoke.responder->resolve(colour);
  });
  dispatcher.wire("picker_cancel", [](fw::App& app, fw::Invoke& invoke) {
    hide_picker(app);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("picker_recent",
                  [](fw::App&, fw::Invoke& invoke) { invoke.responder->resolve(fw::Json(recent_colours().list())); });
  dispatcher.wire("picker_copy", [](fw::App& app, fw::Invoke& invoke) {
    const auto colour = fw::arg<std::string>(invoke, "colour");
    const std::string failure = write_clipboard_text(app, colour);
    if (!failure.empty()) throw CommandError(failure);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("picker_clear", [](fw::App& app, fw::Invoke& invoke) {
    recent_colours().clear();
    send_recent(app);
    invoke.responder->resolve(nullptr);
  });
}

}  // namespace kova::tools
