#pragma once
// The tab menus in the program: the pop-ups of tab_menu and tabs_menu, the "New terminal"
// submenu of the application menus, and the actions behind their menu ids.
#include <optional>
#include <string>

#include "framework/qt/menu.hpp"

namespace fw {
class App;
}

namespace kova {

class Dispatcher;

// Acts on a menu id with one of the four prefixes and answers true; false (and nothing done) for
// any other id. Main thread.
bool on_tab_menu_event(fw::App& app, const std::string& id);

// The "New terminal" submenu: one item per terminal profile.
fw::Submenu new_terminal_menu(fw::App& app);

// tab_menu and tabs_menu.
void wire_tab_menu_commands(Dispatcher& dispatcher);

}  // namespace kova
