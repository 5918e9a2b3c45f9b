// The screenshot commands: starting one, the frame for the editor page, the hand-over of the
// finished picture to the portal page, and the portal's preview capture.
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "platform/screen.hpp"
#include "shot/capture.hpp"
#include "shot/detail/watchdog.hpp"
#include "shot/handover.hpp"
#include "shot/preview.hpp"
#include "shot/shot.hpp"

namespace kova::shot {

namespace {

// The script that raises 'kova:screenshot' in the portal page; the detail is written by the JSON
// writer.
std::string screenshot_event_script(const std::string& id) {
  return "window.dispatchEvent(new CustomEvent('kova:screenshot', { detail: " + fw::Json{{"id", id}}.dump() + " }))";
}

void shot_image(fw::App&, fw::Invoke& invoke) {
  std::optional<Bytes> bytes = captured_frame().copy_bytes();
  if (!bytes) throw CommandError("Nothing was read.");
  invoke.responder->resolve_bytes(std::move(*bytes));
}

void shot_save(fw::App& app, fw::Invoke& invoke) {
  const fw::Bytes* body = invoke.raw_body();
  if (!body || body->empty()) throw CommandError("No picture.");
  const std::string id = screenshot_id(std::chrono::system_clock::now());
  fw::WebView* main = app.webview("main");
  if (!main) throw CommandError("kova's page isn't open: the screenshot can't be sent.");
  pending_shots().insert(id, *body);
  try {
    main->eval(screenshot_event_script(id));
  } catch (const std::exception& e) {
    pending_shots().take(id);
    throw CommandError(e.what());
  }
  detail::start_unclaimed_watchdog(app, id);
  invoke.responder->resolve(id);
}

void shot_take(fw::App& app, fw::Invoke& invoke) {
  const auto id = fw::arg<std::string>(invoke, "id");
  std::optional<std::vector<std::uint8_t>> bytes = pending_shots().take(id);
  if (!bytes) throw CommandError("No such screenshot.");
  app.emit_to("shot", "shot:taken", fw::Json{{"id", id}});
  invoke.responder->resolve_bytes(std::move(*bytes));
}

void shot_done(fw::App& app, fw::Invoke& invoke) {
  const auto id = fw::arg<std::string>(invoke, "id");
  const auto path = fw::arg<std::optional<std::string>>(invoke, "path");
  const auto error = fw::arg<std::optional<std::string>>(invoke, "error");
  if (!path) pending_shots().take(id);
  app.emit_to("shot", "shot:saved",
              fw::Json{{"error", error ? fw::Json(*error) : fw::Json(nullptr)},
                       {"id", id},
                       {"path", path ? fw::Json(*path) : fw::Json(nullptr)}});
  invoke.responder->resolve(nullptr);
}

// What the GUI thread reports of window "main" and the calling web view for a preview: the
// window, and the web view's own rendering at its physical size.
struct CallingView {
  std::string error;
  std::uint32_t window = 0;
  double scale = 1;
  CapturedFrame pixels;
};

// Whether the web view is the one on show at its place in its window: visible, and the widget at
// its middle is its own (not a tab raised over it, nor outside the window where tabs wait).
bool on_show(fw::Window& window, fw::WebView& view) {
  QWebEngineView* widget = view.view();
  if (!widget || !widget->isVisible()) return false;
  const QRect bounds = view.bounds();
  if (bounds.isEmpty()) return false;
  QWidget* at = window.childAt(bounds.center());
  return at && (at == widget || widget->isAncestorOf(at));
}

CallingView read_calling_view(fw::App& app, const std::string& label) {
  CallingView seen;
  fw::Window* window = app.window("main");
  if (!window) {
    seen.error = "No window.";
    return seen;
  }
  fw::WebView* view = app.webview("main") ? app.webview(label) : nullptr;
  if (!view || &view->window() != window) {
    seen.error = "No portal.";
    return seen;
  }
  seen.window = static_cast<std::uint32_t>(window->winId());
  if (!on_show(*window, *view)) {
    seen.error = kNotOnShow;
    return seen;
  }
  // The web view's own pixels: whatever lies over it on the screen is not in them.
  const QPixmap grabbed = view->view()->grab();
  const QImage image = grabbed.toImage().convertToFormat(QImage::Format_RGBA8888);
  seen.scale = grabbed.devicePixelRatio() > 0 ? grabbed.devicePixelRatio() : 1.0;
  seen.pixels.width = static_cast<std::uint32_t>(std::max(0, image.width()));
  seen.pixels.height = static_cast<std::uint32_t>(std::max(0, image.height()));
  seen.pixels.pixels.resize(std::size_t{4} * seen.pixels.width * seen.pixels.height);
  for (std::uint32_t row = 0; row < seen.pixels.height; ++row) {
    const uchar* line = image.constScanLine(static_cast<int>(row));
    std::copy(line, line + std::size_t{4} * seen.pixels.width,
              seen.pixels.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{4} * row * seen.pixels.width));
  }
  for (std::size_t i = 3; i < seen.pixels.pixels.size(); i += 4) seen.pixels.pixels[i] = 255;
  return seen;
}

// A picture of the calling page itself, from its own rendering, while it is on show in window
// "main" and that window is in front.
void preview_capture(fw::App& app, fw::Invoke& invoke) {
  PreviewRequest request;
  request.x = fw::arg<double>(invoke, "x");
  request.y = fw::arg<double>(invoke, "y");
  request.w = fw::arg<double>(invoke, "w");
  request.h = fw::arg<double>(invoke, "h");
  request.width = fw::arg<std::uint32_t>(invoke, "width");
  if (!screen_available()) throw CommandError(kNeedsX11);
  const std::string label = invoke.site.webview;
  // The front window is asked first: the web view's pixels are read only while kova is in front.
  const CallingView window = app.call_and_wait([&app] {
    CallingView seen;
    fw::Window* main = app.window("main");
    if (!main)
      seen.error = "No window.";
    else if (!app.webview("main"))
      seen.error = "No portal.";
    else
      seen.window = static_cast<std::uint32_t>(main->winId());
    return seen;
  });
  if (!window.error.empty()) throw CommandError(window.error);
  if (platform::front_window() != std::optional<std::uint32_t>(window.window))
    throw CommandError("kova isn't in front.");
  CallingView seen = app.call_and_wait([&app, &label] { return read_calling_view(app, label); });
  if (!seen.error.empty()) throw CommandError(seen.error);
  PreviewGeometry geometry;
  geometry.scale = seen.scale;
  geometry.view_w = static_cast<std::int32_t>(seen.pixels.width);
  geometry.view_h = static_cast<std::int32_t>(seen.pixels.height);
  Result<Bytes> frame = preview_frame(preview_job(request, geometry), seen.pixels);
  if (!frame.ok()) throw CommandError(frame.error);
  invoke.responder->resolve_bytes(std::move(*frame.value));
}

}  // namespace

void wire_shot_commands(Dispatcher& dispatcher) {
  dispatcher.wire("shot_start", [](fw::App& app, fw::Invoke& invoke) {
    shot_start(app);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("shot_image", shot_image);
  dispatcher.wire("shot_close", [](fw::App& app, fw::Invoke& invoke) {
    close_shot(app);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("shot_save", shot_save);
  dispatcher.wire("shot_take", shot_take);
  dispatcher.wire("shot_done", shot_done);
  dispatcher.wire("preview_capture", preview_capture);
}

}  // namespace kova::shot
