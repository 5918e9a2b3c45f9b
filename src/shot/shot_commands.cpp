// The screenshot commands: starting one, the frame for the editor page, the hand-over of the
// finished picture to the portal page, and the portal's preview capture.
#include <QPointer>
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

// What the GUI thread reports of window "main" and web view "main" for a preview.
struct MainView {
  std::string error;
  std::uint32_t window = 0;
  PreviewGeometry geometry;
};

MainView read_main_view(fw::App& app) {
  MainView seen;
  fw::Window* window = app.window("main");
  if (!window) {
    seen.error = "No window.";
    return seen;
  }
  fw::WebView* view = app.webview("main");
  if (!view) {
    seen.error = "No portal.";
    return seen;
  }
  seen.window = static_cast<std::uint32_t>(window->winId());
  const double s = window->scale_factor() > 0 ? window->scale_factor() : 1.0;
  const QRect bounds = view->bounds();  // logical pixels inside the window
  seen.geometry.scale = s;
  seen.geometry.view_x = qRound(bounds.x() * s);
  seen.geometry.view_y = qRound(bounds.y() * s);
  seen.geometry.view_w = qRound(bounds.width() * s);
  seen.geometry.view_h = qRound(bounds.height() * s);
  return seen;
}

void preview_capture(fw::App& app, fw::Invoke& invoke) {
  PreviewRequest request;
  request.x = fw::arg<double>(invoke, "x");
  request.y = fw::arg<double>(invoke, "y");
  request.w = fw::arg<double>(invoke, "w");
  request.h = fw::arg<double>(invoke, "h");
  request.width = fw::arg<std::uint32_t>(invoke, "width");
  if (!screen_available()) throw CommandError(kNeedsX11);
  MainView seen = app.call_and_wait([&app] { return read_main_view(app); });
  if (!seen.error.empty()) throw CommandError(seen.error);
  if (platform::front_window() != std::optional<std::uint32_t>(seen.window)) throw CommandError("kova isn't in front.");
  const auto origin = platform::window_origin(seen.window);
  if (!origin) throw CommandError("The window's position couldn't be read.");
  seen.geometry.inner_x = origin->x;
  seen.geometry.inner_y = origin->y;
  Result<Bytes> frame = preview_frame(preview_job(request, seen.geometry));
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
