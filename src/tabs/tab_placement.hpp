#pragma once
// Placing the tab web views of window "main", and page full screen. Widgets are touched on the
// GUI thread only: every function here that places or focuses posts its whole work there, and
// the registry lock is taken on that thread, never held while waiting for it.
#include <string>

namespace fw {
class App;
class WebView;
}  // namespace fw

namespace kova {

// Places the strip and every tab web view of window "main" (any thread).
void layout_tabs(fw::App& app);
// layout_tabs, then the keyboard focus to the web view with that label (any thread).
void layout_and_focus(fw::App& app, std::string label);
// After 60 ms: layout_and_focus with "main".
void focus_main_later(fw::App& app);
// After the delay: closes the web view with that label, if it still exists.
void close_webview_later(fw::App& app, std::string label, int delay_ms);

// A page's element full screen switches window "main" and the layout. GUI thread.
void attach_fullscreen_handler(fw::App& app, fw::WebView& view);
// Page full screen on or off; on a change, window "main" follows soon after (any thread).
void set_page_fullscreen(fw::App& app, bool value);

}  // namespace kova
