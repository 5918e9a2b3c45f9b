/*
 * Qt-free decisions that the command layer calls, the owner's lock held by the caller. Reports are
 * classified and the player's owner label is updated, then the web views that hear of a report are
 * chosen. Action and tile ids become JSON details that portal_event_script wraps into a dispatch
 * script.
 */
#include "music/relay.hpp"

#include <array>

namespace kova::music {

bool is_stopped_report(const fw::Json& report) {
  if (!report.is_object()) return false;
  auto it = report.find("state");
  // A missing state, a non-string state or any other string counts as not stopped, so such a
  // report claims the player.
  return it != report.end() && it->is_string() && it->get_ref<const std::string&>() == "stopped";
}

bool take_report(std::optional<std::string>& owner, const std::string& sender, bool stopped,
                 const std::function<bool(const std::string& label)>& view_exists) {
  if (!stopped) {
    owner = sender;
    return true;
  }
  // Example: owner "app-3" is still open and "main" reports stopped, so the report is dropped and
  // the page still playing keeps the flyout. Once app-3's view is gone, the owner is cleared
  // instead.
  if (owner && *owner != sender && view_exists(*owner)) return false;
  owner.reset();
  return true;
}

bool hears_remote_report(const std::string& label, const std::string& sender) {
  if (label == sender) return false;
  // rfind starting at position 0 matches only when "app-" begins the label.
  return label == "main" || label.rfind("app-", 0) == 0;
}

std::string portal_event_script(std::string_view word, const fw::Json& detail) {
  // The event's name is one of the program's own words; the detail is JSON text, which is a
  // valid script expression as it stands.
  return "window.dispatchEvent(new CustomEvent('kova:" + std::string(word) + "', { detail: " + detail.dump() + " }))";
}

bool is_player_action(std::string_view action) {
  static constexpr std::array<std::string_view, 7> kActions = {"play", "pause",  "next",  "previous",
                                                               "mute", "seekto", "volume"};
  for (std::string_view a : kActions)
    if (a == action) return true;
  return false;
}

fw::Json player_action_detail(const std::string& action, const fw::Json* seconds) {
  fw::Json detail = fw::Json::object();
  detail["action"] = action;
  // A non-number value, such as a string, goes to the page as null.
  detail["seconds"] = seconds && seconds->is_number() ? *seconds : fw::Json(nullptr);
  return detail;
}

std::optional<QuickAction> quick_action(std::string_view id) {
  static constexpr std::array<QuickAction, 4> kQuick = {{{"dashboard", "open", "/dashboard"},
                                                         {"commander", "open", "/commander"},
                                                         {"workspace", "open", "/workspace"},
                                                         {"music", "open", "/music"}}};
  for (const QuickAction& q : kQuick)
    if (q.id == id) return q;
  return std::nullopt;
}

fw::Json flyout_switches(bool awake, bool browser, std::optional<bool> files) {
  fw::Json out = fw::Json::object();
  out["awake"] = awake;
  out["browser"] = browser;
  out["files"] = files ? fw::Json(*files) : fw::Json(nullptr);
  return out;
}

// An unknown share state counts as not shared, so the switch asks for "on".
std::string_view files_switch_target(std::optional<bool> shared) { return shared.value_or(false) ? "off" : "on"; }

}  // namespace kova::music
