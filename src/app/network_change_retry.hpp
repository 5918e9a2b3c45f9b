#pragma once
// Web view "main"'s load of a portal page that the engine drops because the network changed under
// it (an address came or went: Wi-Fi coming up as kova starts at login, a dock, another program's
// VPN) is made again, a few times with a short pause, while the tunnel is up, instead of leaving
// the engine's error page. Other failures stay as they are.
namespace fw {
class App;
class WebView;
}  // namespace fw

namespace kova {

// GUI thread; the view is web view "main".
void reload_portal_after_network_change(fw::App& app, fw::WebView& view);

}  // namespace kova
