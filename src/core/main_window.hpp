#pragma once
// Window "main" and its portal web view as every component reaches them.
#include <string_view>

namespace fw {
class App;
class Window;
class WebView;
}  // namespace fw

namespace kova {

// Web view "main" back to the setup page with "", "#change" or "#switching" (any thread).
void navigate_main(fw::App& app, std::string_view fragment);
// Window or web view "main"; CommandError("No window") when missing. GUI thread only.
fw::Window& main_webview_window(fw::App& app);
fw::WebView& main_webview(fw::App& app);
// Shows window "main", un-minimised and focused (any thread).
void show_main_window(fw::App& app);

}  // namespace kova
