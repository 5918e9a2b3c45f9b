#pragma once
// Menus described as data: window menus (whose accelerators act while the focus is anywhere in
// the window, web views included), pop-up menus at the pointer, and the tray icon. Every chosen
// item is delivered by id to every application-wide menu listener (App::add_menu_listener).
#include <QImage>
#include <QRect>
#include <functional>
#include <string>
#include <variant>
#include <vector>

class QMenu;
class QWidget;

namespace fw {

class App;
class Window;

struct MenuItem {
  std::string id;
  std::string text;         // shown as typed: "&" is no mnemonic
  std::string accelerator;  // "CmdOrCtrl+Shift+T" notation; empty for none
};
struct MenuSeparator {};
struct MenuQuit {  // the standard quit item: ends the event loop
  std::string text = "Quit";
};
struct Submenu;
using MenuEntry = std::variant<MenuItem, MenuSeparator, MenuQuit, Submenu>;
struct Submenu {
  std::string text;
  std::vector<MenuEntry> entries;
};

// Builds a QMenu (owned by parent) whose items report their ids to the application's listeners.
QMenu* build_menu(App& app, const std::vector<MenuEntry>& entries, QWidget* parent);

// Attaches a window menu: its items' accelerators work while the window or any of its web views
// has the focus. The menu itself is not shown (the window has no frame to show it in).
void set_window_menu(App& app, Window& window, const std::vector<MenuEntry>& entries);

// Pops a menu up at the pointer over the window; returns at once.
void popup_menu(App& app, Window& window, const std::vector<MenuEntry>& entries);

// "CmdOrCtrl+Shift+T" in Qt's key notation ("Ctrl+Shift+T").
std::string qt_key_sequence(const std::string& accelerator);

}  // namespace fw
