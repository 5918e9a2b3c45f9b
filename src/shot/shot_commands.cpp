// The screenshot commands: starting one, the frame for the editor page, the hand-over of the
// finished picture to the portal page, and the portal's preview capture.
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/renders.hpp"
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

// A read of a web view draws it on the GUI thread, in time that grows with its size: a large one
// is read in strips of about this many pixels, and the GUI thread does other work between them.
// When the web view renders a new frame meanwhile, the strips would not match: the read starts
// over, and after so many tries the whole view is read in one go.
constexpr std::int64_t kStripPixels = 256 * 1024;
constexpr int kStripTries = 2;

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

// What the GUI thread reports of window "main" and the calling web view for a preview.
struct CallingView {
  std::string error;
  std::uint32_t window = 0;
  double scale = 1;
  QSize size;                            // logical pixels
  std::optional<std::uint64_t> renders;  // the web view's renders so far, when they can be counted
  QImage strip;
};

// Window "main", the calling web view on show in it, and (when `strip` is not empty) that strip of
// the web view's own rendering. GUI thread.
CallingView read_calling_view(fw::App& app, const std::string& label, QRect strip = {}) {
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
  seen.scale = window->scale_factor() > 0 ? window->scale_factor() : 1.0;
  seen.size = view->view()->size();
  if (Renders* renders = renders_of(*view->view())) seen.renders = renders->count();
  // The web view's own pixels: whatever lies over it on the screen is not in them.
  if (!strip.isEmpty()) seen.strip = view->view()->grab(strip).toImage();
  return seen;
}

// The height of the strips (logical pixels) for a web view: whole physical rows each, so that the
// strips join without a seam; the whole view at once when the scale allows no such height.
int strip_height(QSize logical, double scale) {
  int step = 0;
  for (int k = 1; k <= 8 && step == 0; ++k)
    if (std::abs(k * scale - std::round(k * scale)) < 1e-6) step = k;
  const double physical_width = std::max(1.0, logical.width() * scale);
  if (step == 0) return std::max(1, logical.height());
  const auto rows = static_cast<int>(kStripPixels / physical_width / scale);
  return std::max(step, rows / step * step);
}

enum class StripsRead { Done, Torn, Failed };

// Reads the web view found as `view` in strips `step` logical pixels high into `out` (its error
// set on failure); Torn when the web view rendered between two strips.
StripsRead read_in_strips(fw::App& app, const std::string& label, const CallingView& view, int step, ViewPixels& out) {
  out.pixels = CapturedFrame{};
  out.pixels.pixels.reserve(std::size_t{4} * static_cast<std::size_t>(std::ceil(view.size.width() * view.scale)) *
                            static_cast<std::size_t>(std::ceil(view.size.height() * view.scale)));
  std::optional<std::uint64_t> renders;
  for (int top = 0; top < view.size.height(); top += step) {
    const QRect strip(0, top, view.size.width(), std::min(step, view.size.height() - top));
    CallingView seen = app.call_and_wait([&app, &label, strip] { return read_calling_view(app, label, strip); });
    if (seen.error.empty() && (seen.size != view.size || seen.scale != view.scale)) seen.error = kNotOnShow;
    if (seen.error.empty() && out.pixels.width != 0 &&
        static_cast<std::uint32_t>(seen.strip.width()) != out.pixels.width)
      seen.error = kNotOnShow;
    if (!seen.error.empty()) {
      out.error = seen.error;
      return StripsRead::Failed;
    }
    if (top == 0) renders = seen.renders;
    if (seen.renders != renders) return StripsRead::Torn;
    const QImage image = seen.strip.convertToFormat(QImage::Format_RGBA8888);
    out.pixels.width = static_cast<std::uint32_t>(std::max(0, image.width()));
    for (int row = 0; row < image.height(); ++row) {
      const uchar* line = image.constScanLine(row);
      out.pixels.pixels.insert(out.pixels.pixels.end(), line, line + std::size_t{4} * out.pixels.width);
    }
    out.pixels.height += static_cast<std::uint32_t>(std::max(0, image.height()));
  }
  for (std::size_t i = 3; i < out.pixels.pixels.size(); i += 4) out.pixels.pixels[i] = 255;
  return StripsRead::Done;
}

// The calling web view's pixels for a preview, read while window "main" is in front.
ViewPixels read_preview_pixels(fw::App& app, const std::string& label) {
  ViewPixels out;
  // The front window is asked first: the web view's pixels are read only while kova is in front.
  const CallingView front = app.call_and_wait([&app] {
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
  if (!front.error.empty()) {
    out.error = front.error;
    return out;
  }
  if (platform::front_window() != std::optional<std::uint32_t>(front.window)) {
    out.error = "kova isn't in front.";
    return out;
  }
  const CallingView view = app.call_and_wait([&app, &label] { return read_calling_view(app, label); });
  if (!view.error.empty()) {
    out.error = view.error;
    return out;
  }
  out.scale = view.scale;
  for (int tries = 0;; ++tries) {
    const bool strips = view.renders && tries < kStripTries;
    const StripsRead read =
        read_in_strips(app, label, view, strips ? strip_height(view.size, view.scale) : view.size.height(), out);
    if (read != StripsRead::Torn) break;
  }
  return out;
}

// A picture of the calling page itself, from its own rendering, while it is on show in window
// "main" and that window is in front. Calls that come while the page is being read share that
// read.
void preview_capture(fw::App& app, fw::Invoke& invoke) {
  PreviewRequest request;
  request.x = fw::arg<double>(invoke, "x");
  request.y = fw::arg<double>(invoke, "y");
  request.w = fw::arg<double>(invoke, "w");
  request.h = fw::arg<double>(invoke, "h");
  request.width = fw::arg<std::uint32_t>(invoke, "width");
  if (!screen_available()) throw CommandError(kNeedsX11);
  const std::string label = invoke.site.webview;
  Result<Bytes> frame =
      preview_calls().answer(label, request, [&app, &label] { return read_preview_pixels(app, label); });
  if (!frame.ok()) throw CommandError(frame.error);
  invoke.responder->resolve_bytes(std::move(*frame.value));
}

// The region the editor page reports ({"x", "y", "width", "height"} in picture pixels), rounded;
// none when it holds none.
std::optional<QRect> region_of(const std::optional<fw::Json>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto number = [&](const char* key) {
    const auto at = value->find(key);
    return at != value->end() && at->is_number() ? static_cast<int>(std::lround(at->get<double>())) : 0;
  };
  return QRect(number("x"), number("y"), number("width"), number("height"));
}

}  // namespace

void wire_shot_commands(Dispatcher& dispatcher) {
  dispatcher.wire("shot_start", [](fw::App& app, fw::Invoke& invoke) {
    shot_start(app);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("shot_ready", [](fw::App& app, fw::Invoke& invoke) {
    const auto start = fw::arg<std::uint64_t>(invoke, "start");
    shot_ready(app, start, region_of(fw::arg<std::optional<fw::Json>>(invoke, "region")));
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
