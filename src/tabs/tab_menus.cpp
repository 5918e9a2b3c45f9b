/*
 * Builds the menus as plain lists of lines and reads chosen ids back. tab_menu_lines and
 * profile_menu_lines turn a tab label or the profiles document into item ids made of a prefix plus
 * a label or profile id. parse_tab_menu_id strips that prefix again to recover the action and its
 * target. labels_to_close_others reads the registry under its lock to list what a close-others
 * action removes.
 */
#include "tabs/tab_menus.hpp"

#include <mutex>
#include <optional>

#include "tabs/tab_registry.hpp"

namespace kova {

namespace {

constexpr std::uint64_t kSshOrder = 4;

MenuLine item(std::string id, std::string text, std::string accelerator = {}) {
  return MenuLine{MenuLine::Kind::Item, std::move(id), std::move(text), std::move(accelerator)};
}

MenuLine separator() { return MenuLine{MenuLine::Kind::Separator, {}, {}, {}}; }

// A profile's "order" when it is a non-negative integer.
std::optional<std::uint64_t> whole_order(const fw::Json& profile) {
  const auto it = profile.find("order");
  // A missing key, or a value that isn't an integer such as 4.5 or a string, gives no order.
  if (it == profile.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

bool has_string(const fw::Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

std::vector<MenuLine> tab_menu_lines(std::string_view label) {
  const std::string tab(label);
  return {
      item(std::string(kRenamePrefix) + tab, "Rename"),
      separator(),
      item(std::string(kClosePrefix) + tab, "Close tab", "CmdOrCtrl+Shift+W"),
      item(std::string(kCloseOthersPrefix) + tab, "Close other tabs"),
  };
}

std::vector<MenuLine> profile_menu_lines(const fw::Json& profiles_document) {
  std::vector<MenuLine> lines;
  if (!profiles_document.is_object()) return lines;
  const auto profiles = profiles_document.find("profiles");
  if (profiles == profiles_document.end() || !profiles->is_array()) return lines;
  std::optional<std::uint64_t> last_order;  // of the last profile that got an entry
  for (const fw::Json& profile : *profiles) {
    if (!profile.is_object() || !has_string(profile, "id") || !has_string(profile, "name")) continue;
    const std::optional<std::uint64_t> order = whole_order(profile);
    // Example: orders 1, 2, 4, 4 give a separator only before the first 4. A list that starts with
    // order 4, or whose preceding listed profile had no whole order, gets none, because last_order
    // then holds no value.
    if (order == kSshOrder && last_order && *last_order != kSshOrder) lines.push_back(separator());
    lines.push_back(
        item(std::string(kNewTabPrefix) + profile["id"].get<std::string>(), profile["name"].get<std::string>()));
    last_order = order;
  }
  return lines;
}

TabMenuAction parse_tab_menu_id(std::string_view id) {
  static constexpr std::pair<std::string_view, TabMenuAction::Kind> kPrefixes[] = {
      {kRenamePrefix, TabMenuAction::Kind::Rename},
      {kCloseOthersPrefix, TabMenuAction::Kind::CloseOthers},
      {kClosePrefix, TabMenuAction::Kind::Close},
      {kNewTabPrefix, TabMenuAction::Kind::NewTab},
  };
  // No prefix is the start of another, so at most one matches and the table's order doesn't change
  // the result. An unknown id gives Kind::None with an empty target.
  for (const auto& [prefix, kind] : kPrefixes)
    if (id.starts_with(prefix)) return {kind, std::string(id.substr(prefix.size()))};
  return {};
}

std::vector<std::string> labels_to_close_others(TabRegistry& registry, std::string_view keep) {
  std::vector<std::string> labels;
  std::lock_guard lock(registry.mutex);
  for (const TabEntry& tab : registry.tabs)
    if (tab.label != "main" && tab.label != keep) labels.push_back(tab.label);
  return labels;
}

}  // namespace kova
