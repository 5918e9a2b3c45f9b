#pragma once
// The portal's three icon commands, set_unread, set_rain and set_scheme, on window "main", the
// tray and the launcher. The badge is drawn into the icon itself (compose_app_icon), so every
// change shows the tint and the badge together; the unread count also goes to the launcher.
#include <QImage>
#include <memory>

#include "badge/badge.hpp"
#include "framework/json.hpp"

namespace fw {
class App;
}

namespace kova {

class Dispatcher;

QImage to_qimage(const RgbaImage& image);
RgbaImage from_qimage(const QImage& image);

// The icon window "main" and the tray show now: the application's default window icon, tinted,
// with the badge. A null image when the application has no default window icon.
QImage current_app_icon(const fw::App& app, const BadgeStore& store);

// Wires the three commands on a new store and gives the store (its states start empty: no
// count, no rain, no tint). Each command answers "No window" when window "main" is missing.
std::shared_ptr<BadgeStore> wire_badge_commands(Dispatcher& dispatcher);

}  // namespace kova
