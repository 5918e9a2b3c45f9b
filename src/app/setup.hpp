#pragma once
// The setup step that builds window "main" with the tab strip and the portal web view, and the
// operations on the main window that the rest of the program shares.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/qt/webview.hpp"
#include "instance.hpp"

namespace fw {
class App;
class Window;
}  // namespace fw

namespace kova {

// What main hands the setup step.
struct SetupInputs {
  std::optional<net::Listener> listener;  // none when the port was taken
  std::uint16_t socks_port = 0;
};

// Runs once when the event loop is ready. Throws (the program then ends with "Failed to setup
// app: " and the error) when the PAC server, the window or a web view can't be made.
void setup_app(fw::App& app, SetupInputs inputs);

// The browser arguments every web view of the run is built with.
std::string browser_args(std::uint16_t pac_port);

// The script that gives portal web views their page globals, __KOVA_DOMAIN__ and __KOVA_APP__.
std::string page_globals_script();

// A web view for a portal page (or the setup page) at that URL.
fw::WebViewOptions portal_webview_builder(fw::App& app, const std::string& label, const QUrl& url);

// Web view "main" back to the setup page with "", "#change" or "#switching" (any thread).
void navigate_main(fw::App& app, std::string_view fragment);
// Window or web view "main"; CommandError("No window") when missing. GUI thread only.
fw::Window& main_webview_window(fw::App& app);
fw::WebView& main_webview(fw::App& app);
// Shows window "main", un-minimised and focused (any thread).
void show_main_window(fw::App& app);

// Whether a tray icon is there to bring a hidden window back; the tray sets it.
void set_tray_present(bool present);

}  // namespace kova
