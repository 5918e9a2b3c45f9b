#pragma once
// The media relay's rules, free of Qt: which report is "stopped", who owns the player, which web
// views hear of a report, the quick tiles, the flyout's switches and the one-line scripts that
// raise 'kova:' events in a portal page (the detail written by the JSON writer, never pasted).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.hpp"

namespace kova::music {

// A report is "stopped" when it is an object whose "state" is the string "stopped".
bool is_stopped_report(const fw::Json& report);

// Decides, under the owner's lock, whether a report from sender is taken: one that is not stopped
// makes the sender the owner; a stopped one from another page while the owner's web view still
// exists is dropped (false); any other stopped one clears the owner.
bool take_report(std::optional<std::string>& owner, const std::string& sender, bool stopped,
                 const std::function<bool(const std::string& label)>& view_exists);

// Whether a web view hears 'kova:music-remote' for a report from sender: the portal's own web
// views ("main" and the web tabs, "app-" plus a number) but the sender.
bool hears_remote_report(const std::string& label, const std::string& sender);

// "window.dispatchEvent(new CustomEvent('kova:<word>', { detail: <JSON> }))".
std::string portal_event_script(std::string_view word, const fw::Json& detail);

// The player actions music_action forwards to the portal page (compared bytewise).
bool is_player_action(std::string_view action);

// {"action", "seconds"}: seconds passed on as it came when it is a number, else null.
fw::Json player_action_detail(const std::string& action, const fw::Json* seconds);

struct QuickAction {
  std::string_view id, kind, target;
};
// The quick tile of that id (compared bytewise), if any.
std::optional<QuickAction> quick_action(std::string_view id);

// The flyout's switches: {"awake", "browser", "files"}, files null while the portal has not said.
fw::Json flyout_switches(bool awake, bool browser, std::optional<bool> files);

// The target the "files" switch asks the portal for: "off" when shared, "on" otherwise.
std::string_view files_switch_target(std::optional<bool> shared);

}  // namespace kova::music
