#pragma once
// Web tabs (more portal pages in window "main", "app-" plus a number), the history flags of web
// view "main" behind the strip's back and forward buttons. The rules that need no Qt are in
// tab_operations.hpp.
#include <functional>
#include <string>

namespace fw {
class App;
class WebView;
}  // namespace fw

namespace kova {

class Dispatcher;

// Opens a portal page of that path (already checked) in a new web tab, parked until its page has
// loaded, and selects it; answers the label. Throws CommandError "No window", "No window size",
// the URL parser's or the framework's text. Any thread but the GUI thread's callers wait for it.
std::string open_web_tab(fw::App& app, const std::string& path, const std::string& title);

// Selects the first web tab whose address's path is path or lies below it; true when one was.
bool select_tab_by_url(fw::App& app, const std::string& path);

// Follows web view "main"'s history: "tabs:changed" whenever back or forward changes. GUI thread.
void attach_history_handler(fw::App& app, fw::WebView& view);
// tab_open, app_tab_title and tab_history.
void wire_web_tab_commands(Dispatcher& dispatcher);

}  // namespace kova
