#pragma once
// The application-wide actions: the window menu of window "main" (with its accelerators), the
// pop-up menu that the tab strip asks for, the tray icon, and their menu ids.
#include <QImage>
#include <string>
#include <vector>

#include "framework/qt/menu.hpp"

namespace fw {
class App;
class Window;
}  // namespace fw

namespace kova {

class Dispatcher;

std::vector<fw::MenuEntry> window_menu_entries(fw::App& app);
std::vector<fw::MenuEntry> popup_menu_entries(fw::App& app);

// The window menu of window "main"; its accelerators act while any web view has the focus.
void attach_window_menu(fw::App& app, fw::Window& window);

// Menu ids of the application menus: "quit", "new-terminal", "change", "reload"; every other id
// goes to the tab menus' handler.
void on_app_menu_event(fw::App& app, const std::string& id);
// Menu ids of the tray menu: "tray-open", "tray-quit".
void on_tray_menu_event(fw::App& app, const std::string& id);

// The tray icon "kova" with that picture, once; a second call changes nothing. Throws the
// framework's error (no tray host runs, for one).
void build_tray(fw::App& app, const QImage& icon);
// Whether the tray icon exists to bring a hidden window back.
bool tray_shown();
// Replaces the tray icon's image, when the tray exists.
void set_tray_icon(fw::App& app, const QImage& image);

// app_menu and portal_reload.
void wire_menu_commands(Dispatcher& dispatcher);

}  // namespace kova
