#pragma once
// Downloads of the portal's web views. Every download that a page of web view "main" or of a web
// tab starts is taken over: it gets an id (from 1, one counter for the run), its progress and
// state changes reach the page it started in as the DOM event 'kova:download', the page steers
// it (pause, resume, cancel) and acts on the finished file (its path, open it, show it in the
// file manager). The storage fetch rides on this through three hooks.
//
// The engine's download requests come from the one profile that all web views share; each is
// routed by the page that asked for it to the web view that attached the handler, and every
// other request (popups, the tab strip, terminal tabs, no page at all) is declined.
#include <cstdint>
#include <string>

namespace fw {
class App;
class WebView;
}  // namespace fw

namespace kova {
class Dispatcher;
}

namespace kova::downloads {

// Takes over the downloads that this web view's page starts. GUI thread.
void attach_download_handler(fw::App& app, fw::WebView& view);

// Dispatches 'kova:download' with the detail of these values into the web view of that label.
// Any thread: the script is posted to the GUI thread. A closed web view gets nothing.
void emit_download_event(fw::App& app, const std::string& view_label, std::uint64_t id, const std::string& name,
                         std::int64_t received, std::int64_t total, const std::string& state);

// Pause, resume or cancel a live download; an id that is not live is left alone. GUI thread.
void control_download(fw::App& app, std::uint64_t id, const std::string& action);

// download_path, open_download and show_download, and the job behind download_control.
void wire_download_commands(Dispatcher& dispatcher, fw::App& app);

}  // namespace kova::downloads
