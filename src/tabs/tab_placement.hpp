#pragma once
// Placing the tab web views of window "main" and the small services the tab code shares.
// Widgets are touched on the GUI thread only: every function here that places or focuses posts
// its whole work there, and the registry lock is taken on that thread, never held while waiting
// for it.
#include <string>
#include <string_view>

#include "framework/qt/webview.hpp"

namespace fw {
class App;
}

namespace kova {

// Places the strip and every tab web view of window "main" (any thread).
void layout_tabs(fw::App& app);
// layout_tabs, then the keyboard focus to the web view with that label (any thread).
void layout_and_focus(fw::App& app, std::string label);
// After 60 ms: layout_and_focus with "main".
void focus_main_later(fw::App& app);
// After the delay: closes the web view with that label, if it still exists.
void close_webview_later(fw::App& app, std::string label, int delay_ms);

// A web view for one of the program's own pages (path relative to the local origin, with its
// query): transparent, clipboard on, the local navigation and new-window handlers.
fw::WebViewOptions local_page_webview_builder(fw::App& app, const std::string& label, const std::string& path);

}  // namespace kova
