#pragma once
// The tab strip's two context menus: the menu of one tab (rename, close, close the others) and
// the new-tab menu with one entry per terminal profile, which is also the "New terminal" submenu
// of the application menus. The menus only carry ids ("tab-rename:", "tab-close:",
// "tab-close-others:" plus a tab label, "new-tab:" plus a profile id); a chosen id comes back
// through on_tab_menu_event.
//
// The menus' content and the reading of their ids are plain data here (no Qt); showing them and
// acting on the ids is tab_menus_commands.cpp.
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace kova {

struct TabRegistry;

inline constexpr std::string_view kRenamePrefix = "tab-rename:";
inline constexpr std::string_view kClosePrefix = "tab-close:";
inline constexpr std::string_view kCloseOthersPrefix = "tab-close-others:";
inline constexpr std::string_view kNewTabPrefix = "new-tab:";

// One line of a menu: an item (id, text as typed, accelerator in "CmdOrCtrl+Shift+W" notation or
// empty) or a separator.
struct MenuLine {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  std::string accelerator;
  bool operator==(const MenuLine&) const = default;
};

// The menu of the tab with that label; the label need not name a tab.
std::vector<MenuLine> tab_menu_lines(std::string_view label);

// One item per profile of the terminal_profiles document (objects with a string "id" and "name",
// in the document's order), and one separator before the block of order-4 profiles when it
// follows a profile whose order is another non-negative integer.
std::vector<MenuLine> profile_menu_lines(const fw::Json& profiles_document);

// What a menu id asks for.
struct TabMenuAction {
  enum class Kind { None, Rename, Close, CloseOthers, NewTab };
  Kind kind = Kind::None;
  std::string target;  // the tab label or the profile id after the prefix
  bool operator==(const TabMenuAction&) const = default;
};
TabMenuAction parse_tab_menu_id(std::string_view id);

// The labels "tab-close-others:" + keep closes: every tab but "main" and keep, in strip order
// (taken under the registry's lock).
std::vector<std::string> labels_to_close_others(TabRegistry& registry, std::string_view keep);

}  // namespace kova
