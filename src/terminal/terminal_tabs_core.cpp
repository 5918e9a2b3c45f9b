/*
 * Pure rules behind terminal tabs: profile lookup in a settings JSON document, the page address,
 * the registry entry, and decisions on a shell's start, input, resize and exit. The registry's
 * mutex guards every read or write of its tabs, but a shell is started, written to and resized
 * with the lock released. start_tab_terminal therefore checks the tab before and after the start,
 * and kills a shell whose tab was closed or started meanwhile; exited_tab_closes lets the exit of
 * such a losing shell leave the winning tab open.
 */
#include "terminal/terminal_tabs_core.hpp"

#include "core/command_error.hpp"

namespace kova::terminal {

namespace {

// Scans "profiles" in order and returns the first object item whose "id" is a string equal to id;
// a non-object document, a missing or non-array "profiles", or no match gives nullptr.
const fw::Json* find_profile(const fw::Json& document, const std::string& id) {
  if (!document.is_object()) return nullptr;
  const auto profiles = document.find("profiles");
  if (profiles == document.end() || !profiles->is_array()) return nullptr;
  for (const fw::Json& item : *profiles) {
    if (!item.is_object()) continue;
    const auto item_id = item.find("id");
    if (item_id != item.end() && item_id->is_string() && item_id->get<std::string>() == id) return &item;
  }
  return nullptr;
}

std::string string_or(const fw::Json& item, const char* key, std::string fallback) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// The entry with the label, under the lock the caller holds.
TabEntry* entry_of(TabRegistry& registry, const std::string& label) {
  for (TabEntry& tab : registry.tabs)
    if (tab.label == label) return &tab;
  return nullptr;
}

}  // namespace

// Each byte is encoded on its own, so a label or id can't break the query string it goes into: "a
// b/é" becomes "a%20b%2F%C3%A9".
std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '_' || b == '.' || b == '~';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::optional<ProfileFacts> find_terminal_profile(const fw::Json& document, const std::string& id) {
  const fw::Json* item = find_profile(document, id);
  if (!item) return std::nullopt;
  const auto line = item->find("commandline");
  if (line == item->end() || !line->is_string()) return std::nullopt;
  ProfileFacts facts;
  facts.command_line = line->get<std::string>();
  if (const auto dir = item->find("startingDirectory"); dir != item->end() && dir->is_string())
    facts.directory = dir->get<std::string>();
  facts.name = string_or(*item, "name", "Terminal");
  return facts;
}

TabProfile choose_tab_profile(const fw::Json& document, const std::optional<std::string>& id) {
  std::string wanted;
  if (id) {
    wanted = *id;
  } else if (document.is_object()) {
    wanted = string_or(document, "defaultProfile", "");
  }
  const fw::Json* item = find_profile(document, wanted);
  if (!item) throw CommandError("No such profile");
  TabProfile profile;
  profile.id = wanted;
  profile.name = string_or(*item, "name", "Terminal");
  const auto fixed = item->find("fixedTitle");
  // Only a JSON true pins the title; a missing key or any other value, such as the string "true",
  // leaves it free.
  profile.fixed_title = fixed != item->end() && *fixed == true;
  return profile;
}

std::string terminal_page_path(const std::string& label, const std::string& profile_id) {
  return "terminal.html?tab=" + percent_encode_component(label) + "&profile=" + percent_encode_component(profile_id);
}

TabEntry terminal_tab_entry(const std::string& label, const TabProfile& profile) {
  TabEntry entry;
  entry.label = label;
  entry.title = profile.name;
  entry.base_title = profile.name;
  entry.profile = profile.id;
  entry.title_pinned = profile.fixed_title;
  entry.fixed_title = profile.fixed_title;
  return entry;
}

fw::Json start_tab_terminal(TabRegistry& registry, const std::string& tab, std::uint16_t cols, std::uint16_t rows,
                            std::shared_ptr<fw::Channel> output, std::function<void(std::uint64_t)> on_exit,
                            const StartSteps& steps) {
  std::string profile_id;
  {
    // First check: the tab must exist, have no session and carry a profile id, which is copied so
    // the lock is released before the lookup and the start.
    std::lock_guard lock(registry.mutex);
    const TabEntry* entry = entry_of(registry, tab);
    if (!entry) throw CommandError("No such tab");
    if (entry->session) throw CommandError("Already started");
    if (!entry->profile) throw CommandError("Not a terminal");
    profile_id = *entry->profile;
  }
  const std::optional<ProfileFacts> facts = find_terminal_profile(steps.profiles(), profile_id);
  if (!facts) throw CommandError("That profile is gone from Windows Terminal's settings");

  // The cell holds 0 until start returns and the id is stored, so a shell that exits before the
  // store reports 0, which exited_tab_closes answers with close.
  SessionIdCell cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  StartRequest request;
  request.command_line = facts->command_line;
  request.directory = facts->directory;
  request.cols = cols;
  request.rows = rows;
  request.output = std::move(output);
  request.id_cell = cell;
  request.on_exit = std::move(on_exit);
  const std::uint64_t id = steps.start(std::move(request));
  cell->store(id);
  if (steps.between_checks) steps.between_checks();

  bool lost = false;
  {
    // Second check: while the lock was released the tab may have been closed or given a session by
    // another start; then this shell lost, is killed, and the tab keeps what it had.
    std::lock_guard lock(registry.mutex);
    TabEntry* entry = entry_of(registry, tab);
    if (!entry || entry->session) {
      lost = true;
    } else {
      entry->session = id;
    }
  }
  if (lost) {
    steps.kill(id);
    throw CommandError("Already started, or the tab is gone");
  }
  return fw::Json{{"name", facts->name}, {"profile", profile_id}};
}

void write_tab_terminal(TabRegistry& registry, const std::string& tab, const std::string& data) {
  std::optional<std::uint64_t> session;
  {
    std::lock_guard lock(registry.mutex);
    if (const TabEntry* entry = entry_of(registry, tab)) session = entry->session;
  }
  if (session) write_terminal_input(*session, data);
}

void resize_tab_terminal(TabRegistry& registry, const std::string& tab, std::uint16_t cols, std::uint16_t rows) {
  std::optional<std::uint64_t> session;
  {
    std::lock_guard lock(registry.mutex);
    if (const TabEntry* entry = entry_of(registry, tab)) session = entry->session;
  }
  if (session) resize_terminal(*session, cols, rows);
}

// Example: tab "t" runs session 7; an exit of session 9 returns false and keeps the tab, while an
// exit of 7, of any session on a tab with none, or on a missing tab returns true.
bool exited_tab_closes(TabRegistry& registry, const std::string& label, std::uint64_t session) {
  if (session == 0) return true;
  std::lock_guard lock(registry.mutex);
  const TabEntry* entry = entry_of(registry, label);
  return !(entry && entry->session && *entry->session != session);
}

}  // namespace kova::terminal
