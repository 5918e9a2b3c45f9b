#pragma once
// The program's browser sharing and the page commands get_browser_share and set_browser_share.
#include <functional>
#include <memory>

#include "framework/invoke.hpp"
#include "framework/json.hpp"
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

// Runs a switch of sharing (`work`, which answers the call's value) off the GUI thread, one at a
// time in the order they came, and answers the call with its result or its sentence: writing
// the desktop's proxy setting waits for the settings store.
void post_browser_share_switch(fw::App& app, std::shared_ptr<fw::Responder> responder, std::function<fw::Json()> work);

void wire_browser_share_commands(Dispatcher& dispatcher);

}  // namespace kova
