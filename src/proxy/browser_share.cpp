#include "proxy/browser_share.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "core/command_error.hpp"

namespace kova {

namespace {

// The setting's own failures become the command's sentence.
platform::ProxyConfig read_setting(const BrowserShare& share) {
  try {
    return share.proxy.read();
  } catch (const platform::ProxySettingError& e) {
    throw CommandError(e.what());
  }
}

void write_setting(const BrowserShare& share, const platform::ProxyConfig& config) {
  try {
    share.proxy.write(config);
  } catch (const platform::ProxySettingError& e) {
    throw CommandError(e.what());
  }
}

constexpr std::string_view kNoMode = "none";
constexpr std::string_view kAutoMode = "auto";
constexpr std::array<std::string_view, 3> kModes = {"none", "manual", "auto"};

bool is_ours(const BrowserShare& share, const platform::ProxyConfig& config) {
  return config.mode == kAutoMode && config.autoconfig_url == sharing_url(share);
}

// Starts the fixed-port server unless this run already did. A failed bind leaves the flag
// clear, so the next attempt binds again.
void ensure_pac_server(const BrowserShare& share) {
  share.state.browser_pac_started.with([&](bool& started) {
    if (started) return;
    const net::PortResult result = share.start_pac(share.state.socks_port, share.pac_port);
    if (!result.ok()) {
      throw CommandError("Port " + std::to_string(share.pac_port) + " is in use: the browser can't get the tunnel (" +
                         result.error + ")");
    }
    started = true;
  });
}

void remember_previous(const BrowserShare& share, const platform::ProxyConfig& previous) {
  std::optional<std::string> url;
  if (!previous.autoconfig_url.empty()) url = previous.autoconfig_url;
  share.prefs.set_previous_proxy_script(url);
  share.prefs.set(kPreviousProxyModeKey, previous.mode);
}

// What was there before the take-over. A remembered mode that is missing or unknown is taken
// from the URL: automatic when there was one, none otherwise.
platform::ProxyConfig remembered_previous(const BrowserShare& share) {
  const std::optional<std::string> url = share.prefs.previous_proxy_script();
  std::optional<std::string> mode = share.prefs.string(kPreviousProxyModeKey);
  if (!mode || std::find(kModes.begin(), kModes.end(), *mode) == kModes.end()) {
    mode = std::string(url ? kAutoMode : kNoMode);
  }
  return {*mode, url.value_or("")};
}

}  // namespace

std::string sharing_url(const BrowserShare& share) { return pac_url(share.pac_port); }

bool share_with_browser_pref(const Prefs& prefs) { return prefs.share_with_browser(); }

void start_browser_share(const BrowserShare& share) {
  ensure_pac_server(share);
  const platform::ProxyConfig current = read_setting(share);
  // A second take-over keeps what the first one remembered.
  if (!is_ours(share, current)) remember_previous(share, current);
  write_setting(share, {std::string(kAutoMode), sharing_url(share)});
  // The tray icon is a convenience: sharing works without one (many desktops have no tray host).
  if (!share.ensure_tray) return;
  try {
    share.ensure_tray();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Tray: %s\n", e.what());
  }
}

void stop_browser_share(const BrowserShare& share) {
  platform::ProxyConfig current;
  try {
    current = read_setting(share);
  } catch (const CommandError&) {
    return;  // no proxy setting on this system, so none of ours to give back
  }
  if (!is_ours(share, current)) return;  // someone changed it since: leave it be
  write_setting(share, remembered_previous(share));
}

std::optional<std::string> give_back_unserved_share(const BrowserShare& share) {
  if (share.state.browser_pac_started.get()) return std::nullopt;  // served: it is ours to keep
  platform::ProxyConfig current;
  try {
    current = read_setting(share);
  } catch (const CommandError&) {
    return std::nullopt;
  }
  if (!is_ours(share, current)) return std::nullopt;
  write_setting(share, remembered_previous(share));
  return "The system proxy setting still named kova's proxy script (" + sharing_url(share) +
         "), which kova can't serve now; it has been set back to what it was before sharing.";
}

bool apply_browser_share(const BrowserShare& share, bool on) {
  if (on) {
    start_browser_share(share);
  } else {
    stop_browser_share(share);
  }
  share.prefs.set_share_with_browser(on);
  if (share.on_change) share.on_change();
  return on;
}

bool toggle_browser_share(const BrowserShare& share) {
  return apply_browser_share(share, !share_with_browser_pref(share.prefs));
}

}  // namespace kova
