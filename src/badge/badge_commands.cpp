#include "badge/badge_commands.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "core/main_window.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/window.hpp"
#include "platform/launcher.hpp"

namespace kova {

namespace {

std::size_t row_bytes(int width) { return static_cast<std::size_t>(width) * 4; }

// Window "main" and the tray get the current icon. "No window" (CommandError) when the window
// is missing; a window with no default icon to draw on keeps its icon.
void refresh_app_icons(fw::App& app, const BadgeStore& store) {
  fw::Window& window = main_webview_window(app);
  const QImage icon = current_app_icon(app, store);
  if (icon.isNull()) return;
  try {
    hooks(app).set_tray_icon(app, icon);
  } catch (const std::exception&) {
    // The tray is a convenience: the window's icon still changes.
  }
  window.set_window_icon(icon);
}

// The badge lives in the icon here; the count also goes to the launcher. A launcher that can't
// be told (no session bus) is no failure of the command.
void refresh_badge(fw::App& app, const BadgeStore& store) {
  refresh_app_icons(app, store);
  (void)platform::publish_launcher_count(store.badge().unread);
}

}  // namespace

QImage to_qimage(const RgbaImage& image) {
  if (image.empty()) return {};
  QImage out(image.width, image.height, QImage::Format_RGBA8888);
  for (int y = 0; y < image.height; ++y)
    std::memcpy(out.scanLine(y), image.pixels.data() + y * row_bytes(image.width), row_bytes(image.width));
  return out;
}

RgbaImage from_qimage(const QImage& image) {
  if (image.isNull()) return {};
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage out(rgba.width(), rgba.height());
  for (int y = 0; y < out.height; ++y)
    std::memcpy(out.pixels.data() + y * row_bytes(out.width), rgba.constScanLine(y), row_bytes(out.width));
  return out;
}

QImage current_app_icon(const fw::App& app, const BadgeStore& store) {
  const std::optional<RgbaImage> icon = store.app_icon(from_qimage(app.config().default_icon));
  return icon ? to_qimage(*icon) : QImage();
}

std::shared_ptr<BadgeStore> wire_badge_commands(Dispatcher& dispatcher) {
  auto store = std::make_shared<BadgeStore>();
  dispatcher.wire("set_unread", [store](fw::App& app, fw::Invoke& invoke) {
    store->set_unread(fw::arg<std::uint32_t>(invoke, "count"));
    refresh_badge(app, *store);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("set_rain", [store](fw::App& app, fw::Invoke& invoke) {
    store->set_rain(fw::arg<std::optional<std::string>>(invoke, "rain"));
    refresh_badge(app, *store);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("set_scheme", [store](fw::App& app, fw::Invoke& invoke) {
    const std::optional<fw::Json> tabs_scheme = store->set_scheme(fw::arg<fw::Json>(invoke, "scheme"));
    if (tabs_scheme) hooks(app).set_tabs_scheme(app, *tabs_scheme);
    refresh_app_icons(app, *store);
    invoke.responder->resolve(nullptr);
  });
  return store;
}

}  // namespace kova
