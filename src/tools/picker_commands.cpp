// The colour picker's window and commands. X11 cannot leave a window out of a screen read, so the
// picker samples a frame of the screen taken just before its window is shown, and the window shows
// that same frame under the loupe: what the user sees is what is picked. The frame is kept once,
// in the form the window paints (the server's own answer on the usual screens).
//
// The window shows the frame natively from its first paint on, in its cover (core/frame_cover.hpp),
// which picks or cancels as the page would until the page takes over: the page fetches the frame
// as a PNG (raw bytes, picker_frame), puts it under the loupe and says so (picker_painted) once a
// frame of it has been drawn with the page visible. The frame is dropped when the picker closes.
#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/frame_cover.hpp"
#include "core/hooks.hpp"
#include "core/on_screen.hpp"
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
// zlib's fastest level in Qt's PNG writer (quality 80): a screen shrinks many times over in a
// fraction of the time the stronger levels take, and stays exact.
constexpr int kFramePngQuality = 80;
constexpr const char* kFrameGone = "The picker's frame is gone.";

// The picker's openings: the number of the latest start and its frame as a PNG, from when it is
// made until the page has drawn it. A newer start supersedes an older one.
class Openings {
 public:
  std::uint64_t begin() {
    std::lock_guard lock(mutex_);
    png_.reset();
    return ++latest_;
  }
  // Keeps the opening's PNG for the page; false when a newer start or a close came first.
  bool offer_png(std::uint64_t opening, QByteArray png) {
    std::lock_guard lock(mutex_);
    if (opening != latest_) return false;
    png_ = std::make_shared<const QByteArray>(std::move(png));
    return true;
  }
  std::shared_ptr<const QByteArray> png(std::uint64_t opening) const {
    std::lock_guard lock(mutex_);
    return opening == latest_ ? png_ : nullptr;
  }
  // The page has drawn this opening's frame: true when it is the latest.
  bool painted(std::uint64_t opening) {
    std::lock_guard lock(mutex_);
    if (opening != latest_) return false;
    png_.reset();
    return true;
  }
  bool latest(std::uint64_t opening) const {
    std::lock_guard lock(mutex_);
    return opening == latest_;
  }
  // A newer opening begins nowhere: whatever is under way for the last one gives up.
  void close() {
    std::lock_guard lock(mutex_);
    png_.reset();
    ++latest_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t latest_ = 0;
  std::shared_ptr<const QByteArray> png_;
};

Openings& openings() {
  static Openings o;
  return o;
}

// The frame as a PNG for the page's background (the screen has no transparency: RGB only).
QByteArray frame_png(const QImage& frame) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  frame.save(&buffer, "PNG", kFramePngQuality);
  return png;
}

// The frame drops its pixels when the picker closes, and a start still under way gives up.
void close_picker_frame() {
  openings().close();
  picker_frame().clear();
}

void pick_from_cover(fw::App& app, std::uint64_t opening);

// Window "picker" over the screen with its cover, built at the size of the screen (physical
// pixels) so that its first showing has nothing of another size to put up; a native Escape or
// the window manager's close cancels, also when the page failed to load.
fw::Window& picker_window(fw::App& app, QSize physical) {
  const bool built = app.window("picker") != nullptr;
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double scale = screen && screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
  fw::Window& window = utility_window(
      app, UtilityWindowOptions{.label = "picker",
                                .title = "kova color picker",
                                .page = "picker.html",
                                .dismiss = [&app] { close_picker(app); },
                                .size = QSize(qRound(physical.width() / scale), qRound(physical.height() / scale)),
                                .over_whole_screen = true});
  if (!built)
    FrameCover::install(window, FrameCover::Options{
                                    .input = FrameCover::Input::Pick,
                                    .pick = [&app](std::uint64_t opening) { pick_from_cover(app, opening); },
                                    .cancel = [&app] { close_picker(app); },
                                });
  return window;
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
  grab.grid =
      grid_around(frame_from_rgba(grab.x - half, grab.y - half, kPickerSide, kPickerSide, read.rgba), grab.x, grab.y);
  return grab;
}

// An opening whose window is on show: its number, its frame, and whether the page heard
// "picker:start" yet (a page still loading hears it with the frame).
struct Shown {
  std::uint64_t opening = 0;
  QImage frame;
  bool started = false;
};

// Reads the screen and shows window "picker" over it with the frame on its cover. Throws
// CommandError.
Shown picker_start(fw::App& app) {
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
  // One buffer of the whole screen, as the server sent it: the window paints it, the pointer's
  // pixels are read from it, and the page gets it as a PNG.
  platform::ScreenPixels screen = platform::read_whole_screen();
  if (!screen.ok())
    throw CommandError(screen.error == shot::kNothingToRead ? shot::kNothingToRead : shot::kScreenNotRead);
  ScreenFrame frame{0, 0, screen.width, screen.height, screen.stride, screen.data};
  const QRect physical(frame.left, frame.top, static_cast<int>(frame.width), static_cast<int>(frame.height));
  Shown shown;
  // The QImage shares the buffer; it lives as long as any copy of the image does.
  shown.frame = QImage(
      frame.pixels.get(), physical.width(), physical.height(), static_cast<qsizetype>(frame.stride),
      QImage::Format_RGB32, [](void* owner) { delete static_cast<std::shared_ptr<std::uint8_t>*>(owner); },
      new std::shared_ptr<std::uint8_t>(frame.pixels));
  picker_frame().store(std::move(frame));
  shown.opening = openings().begin();
  std::string failure;
  app.call_and_wait([&app, &physical, &shown, &failure] {
    try {
      fw::Window& window = picker_window(app, physical.size());
      const double scale = window.scale_factor() > 0 ? window.scale_factor() : 1.0;
      window.setFixedSize(qRound(physical.width() / scale), qRound(physical.height() / scale));
      window.move(qRound(physical.left() / scale), qRound(physical.top() / scale));
      // Set before any copy is made: a shared image would be copied whole to change it.
      shown.frame.setDevicePixelRatio(scale);
      if (FrameCover* c = FrameCover::of(window)) c->cover(shown.frame, shown.opening);
      for (fw::WebView* view : window.webviews())
        if (view->listens("picker:start")) shown.started = true;
      if (shown.started) app.emit_to("picker", "picker:start", nullptr);
      window.setWindowState(window.windowState() | Qt::WindowFullScreen);
      window.show_and_focus();
      platform::span_all_monitors(static_cast<std::uint32_t>(window.winId()));
      // The keys go to the cover while it shows the frame, then to the page.
      if (FrameCover* c = FrameCover::of(window); c && c->covering()) {
        c->setFocus(Qt::ActiveWindowFocusReason);
      } else {
        for (fw::WebView* view : window.webviews()) view->focus();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) {
    close_picker_frame();
    throw CommandError(failure);
  }
  return shown;
}

// Hands the shown opening's frame to the page: as a PNG, once the page listens (a window built
// just now holds a page that is still loading). A page that never listens leaves the frame on the
// cover, with a working picker. Gives up when the picker closed or started again meanwhile.
void hand_frame_to_page(fw::App& app, const Shown& shown) {
  try {
    if (!openings().offer_png(shown.opening, frame_png(shown.frame))) return;
    const auto listening = [&app] {
      fw::Window* window = app.window("picker");
      if (!window) return false;
      for (fw::WebView* view : window->webviews())
        if (view->listens("picker:frame") && view->listens("picker:start")) return true;
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPageLoadWait;
    while (openings().latest(shown.opening) && !app.call_and_wait(listening)) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    app.call_and_wait([&app, &shown] {
      if (!openings().latest(shown.opening)) return;
      fw::Window* window = app.window("picker");
      if (!window) return;
      if (!shown.started) app.emit_to("picker", "picker:start", nullptr);
      app.emit_to("picker", "picker:frame",
                  fw::Json{{"frame", shown.opening}, {"height", shown.frame.height()}, {"width", shown.frame.width()}});
    });
  } catch (const std::exception&) {
    // kova is going away, or the page with it: the cover keeps the frame meanwhile.
  }
}

// The page has drawn the opening's frame while on show: the cover goes once the web view shows it
// (GUI thread).
void frame_painted(fw::App& app, std::uint64_t opening) {
  if (!openings().painted(opening)) return;
  fw::Window* window = app.window("picker");
  if (!window) return;
  if (FrameCover* cover = FrameCover::of(*window)) cover->page_ready(opening);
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

// A left click's pick: the colour under the pointer goes on the clipboard and to the front of the
// recent colours, and the picker hides. Throws CommandError (the picker stays open when nothing
// could be read). Not on the GUI thread.
std::string pick(fw::App& app) {
  const Grab grab = grab_cursor_pixels();
  const std::string colour = colour_text(grab.grid[kPickerCells / 2]);
  hide_picker(app);
  const std::string failure = write_clipboard_text(app, colour);
  if (!failure.empty()) throw CommandError(failure);
  recent_colours().add(colour);
  send_recent(app);
  return colour;
}

// A click on the cover picks as the page's picker_pick does, on a worker; when nothing could be
// read the cover takes the next click.
void pick_from_cover(fw::App& app, std::uint64_t opening) {
  app.runtime().spawn_blocking([&app, opening] {
    try {
      pick(app);
    } catch (const std::exception&) {
      app.run_on_main([&app, opening] {
        if (fw::Window* window = app.window("picker"))
          if (FrameCover* cover = FrameCover::of(*window)) cover->rearm(opening);
      });
    }
  });
}

}  // namespace

void close_picker(fw::App& app) {
  if (fw::Window* w = app.window("picker")) {
    w->hide();
    if (FrameCover* cover = FrameCover::of(*w)) cover->lift();
  }
  close_picker_frame();
}

void wire_picker_commands(Dispatcher& dispatcher) {
  dispatcher.wire("picker_start", [](fw::App& app, fw::Invoke& invoke) {
    const Shown shown = picker_start(app);
    // The page gets the frame meanwhile; the answer says that the picker takes input.
    app.runtime().spawn_blocking([&app, shown] { hand_frame_to_page(app, shown); });
    wait_until_on_screen(app, "picker", [opening = shown.opening] { return openings().latest(opening); });
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("picker_frame", [](fw::App&, fw::Invoke& invoke) {
    const std::shared_ptr<const QByteArray> png = openings().png(fw::arg<std::uint64_t>(invoke, "frame"));
    if (!png) throw CommandError(kFrameGone);
    invoke.responder->resolve_bytes(fw::Bytes(png->begin(), png->end()));
  });
  dispatcher.wire("picker_painted", [](fw::App& app, fw::Invoke& invoke) {
    frame_painted(app, fw::arg<std::uint64_t>(invoke, "frame"));
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("picker_at", [](fw::App&, fw::Invoke& invoke) {
    const Grab grab = grab_cursor_pixels();
    invoke.responder->resolve(picker_sample(grab.grid, grab.x, grab.y));
  });
  dispatcher.wire("picker_pick", [](fw::App& app, fw::Invoke& invoke) { invoke.responder->resolve(pick(app)); });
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
