#pragma once
// The page commands get_close_to_tray and set_close_to_tray on the program's preferences.
namespace kova {

class Dispatcher;

void wire_prefs_commands(Dispatcher& dispatcher);

}  // namespace kova
