#pragma once
// The preferences store: one JSON object in preferences.json in the application's local data
// folder. Nothing is cached: every read takes the whole file anew, and a missing or damaged file
// (not UTF-8, not JSON, not an object) reads as the empty object, that is as all defaults. A
// write changes one key and keeps every other key, known or not; it is done under one lock for
// the whole program and lands by renaming a complete file into place, so a reader sees either
// the old or the new file and a crash never leaves half a file behind. The file is one line of
// compact JSON with its keys in byte order.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace kova {

inline constexpr std::string_view kPreferencesFile = "preferences.json";

namespace pref_key {
inline constexpr std::string_view kCloseToTray = "closeToTray";
inline constexpr std::string_view kShareWithBrowser = "shareWithBrowser";
inline constexpr std::string_view kPreviousProxyScript = "previousProxyScript";
inline constexpr std::string_view kPreferredNode = "preferredNode";
inline constexpr std::string_view kPrimaryNode = "primaryNode";
inline constexpr std::string_view kKnownNodes = "knownNodes";
}  // namespace pref_key

class Prefs {
 public:
  // A store whose file lives in folder. Without a folder (the local data folder is unknown)
  // every read gives the defaults and every write fails with "No app folder".
  explicit Prefs(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

  // The program's store, in the application's local data folder.
  static const Prefs& program();

  std::optional<std::filesystem::path> path() const;

  // The whole object; the empty object when the file is missing or damaged.
  fw::Json read() const;
  // The key's text when it holds a string.
  std::optional<std::string> string(std::string_view key) const;

  // Each key read as its type; a missing key or one of another type reads as its default.
  bool share_with_browser() const;                           // false
  bool close_to_tray() const;                                // share_with_browser()
  std::optional<std::string> previous_proxy_script() const;  // none
  std::optional<std::string> preferred_node() const;         // none
  std::optional<std::string> primary_node() const;           // none
  std::vector<std::string> known_nodes() const;              // the string elements; none

  // Sets one key to value and keeps the rest of the file. Throws CommandError with the sentence:
  // "No app folder", the system's error text, or the JSON writer's text.
  void set(std::string_view key, const fw::Json& value) const;
  // The text as a JSON string, or null when there is none.
  void set_text(std::string_view key, const std::optional<std::string>& text) const;

  void set_close_to_tray(bool on) const { set(pref_key::kCloseToTray, on); }
  void set_share_with_browser(bool on) const { set(pref_key::kShareWithBrowser, on); }
  void set_previous_proxy_script(const std::optional<std::string>& s) const {
    set_text(pref_key::kPreviousProxyScript, s);
  }
  void set_preferred_node(const std::optional<std::string>& n) const { set_text(pref_key::kPreferredNode, n); }
  void set_primary_node(const std::optional<std::string>& n) const { set_text(pref_key::kPrimaryNode, n); }
  void set_known_nodes(const std::vector<std::string>& nodes) const { set(pref_key::kKnownNodes, nodes); }

 private:
  std::optional<std::filesystem::path> folder_;
};

// The bodies of the page commands get_close_to_tray and set_close_to_tray. The setter answers
// the state it stored; it throws CommandError when the store could not be written.
bool get_close_to_tray(const Prefs& prefs);
bool set_close_to_tray(const Prefs& prefs, bool enabled);

}  // namespace kova
