#pragma once
// The program's browser sharing and the page commands get_browser_share and set_browser_share.
#include "proxy/browser_share.hpp"

namespace fw {
class App;
}

namespace kova {

class Dispatcher;

// The program's sharing: the app's AppState, the program's preferences, the system's proxy
// setting, port 47800 and the tray icon (through the hooks). The objects it refers to live as
// long as the app.
BrowserShare browser_share_of(fw::App& app);

void wire_browser_share_commands(Dispatcher& dispatcher);

}  // namespace kova
