#pragma once
// Browser sharing: the user's other browsers reach the portal through the tunnel as well. While
// it is on, the desktop's proxy setting is in automatic mode and names kova's fixed-port PAC
// server (http://127.0.0.1:47800/proxy.pac); switching it off, or kova's exit, puts back the
// mode and URL that were there before. The wish to share is the preference shareWithBrowser,
// so sharing resumes at the next start.
//
// The switches of the commands run off the GUI thread, one at a time (writing the setting waits
// for the desktop's settings store); start-up and exit run on the main thread. The only lock
// taken is the one of AppState::browser_pac_started, held while the fixed-port server starts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/loopback.hpp"
#include "core/prefs.hpp"
#include "core/states.hpp"
#include "platform/proxy_setting.hpp"
#include "proxy/pac_server.hpp"

namespace kova {

// The mode that was set before sharing took the setting over ("none", "manual" or "auto"); the
// URL is kept under pref_key::kPreviousProxyScript.
inline constexpr std::string_view kPreviousProxyModeKey = "previousProxyMode";

// Starts a PAC server: (socks port, port) -> the bound port or the system's error text.
using PacStarter = std::function<net::PortResult(std::uint16_t socks_port, std::uint16_t port)>;

// What sharing works on. The program's comes from browser_share_of(app); tests build their own.
struct BrowserShare {
  AppState& state;  // browser_pac_started, socks_port
  const Prefs& prefs;
  const platform::ProxySetting& proxy;
  std::uint16_t pac_port = kBrowserPacPort;
  PacStarter start_pac = start_pac_server;
  // Makes sure the tray icon exists; may throw CommandError. None: nothing to do.
  std::function<void()> ensure_tray{};
  // Called after every switch that changed the preference (the media flyout's switch state).
  std::function<void()> on_change{};
};

// "http://127.0.0.1:<pac_port>/proxy.pac".
std::string sharing_url(const BrowserShare& share);

// The preference shareWithBrowser; false when missing or not a boolean.
bool share_with_browser_pref(const Prefs& prefs);

// Takes the proxy setting over: starts the fixed-port PAC server once per run, remembers the
// setting unless it already is ours, points the setting at the server, makes sure the tray icon
// exists. Writes no shareWithBrowser. Throws CommandError.
void start_browser_share(const BrowserShare& share);

// Gives the setting back, only while it is still ours; the server keeps running. Throws
// CommandError when the setting could not be written.
void stop_browser_share(const BrowserShare& share);

// At start-up, after sharing was started if the preference says so: a setting that still names
// kova's fixed-port script while this run does not serve it (an earlier run ended without giving
// it back, and the port may now be someone else's) is given back to what it was before. Answers
// the sentence to tell the user, or none when there was nothing to give back. Throws
// CommandError when the setting could not be written.
std::optional<std::string> give_back_unserved_share(const BrowserShare& share);

// Starts or stops sharing, then stores shareWithBrowser = on and calls on_change. Answers on.
// On failure nothing is stored and on_change is not called. Throws CommandError.
bool apply_browser_share(const BrowserShare& share, bool on);

// apply_browser_share with the opposite of the preference.
bool toggle_browser_share(const BrowserShare& share);

}  // namespace kova
