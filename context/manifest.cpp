/*
 * Builds the permission manifests that the framework's access control reads. The program's
 * manifest holds an allow and a deny permission for each command from commands(). Each framework
 * area's manifest holds an allow and a deny permission for each of its operations, plus a
 * "default" set naming the allows of its default operations only. The "core" manifest has no
 * permissions of its own, only a default set that points at every area's default set.
 * build_manifest_map gathers them all under their keys.
 */
#include "context/manifest.hpp"

#include <array>
#include <utility>

#include "context/commands.hpp"

namespace kova {
namespace {

// Operations each area's "default" set allows, then the area's other operations.
constexpr std::array<std::string_view, 8> kAppDefault = {
    "bundle_type",     "framework_version",         "identifier", "name", "register_listener",
    "remove_listener", "supports_multiple_windows", "version"};
constexpr std::array<std::string_view, 4> kEventDefault = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> kImageDefault = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<std::string_view, 22> kMenuDefault = {"append",
                                                           "create_default",
                                                           "get",
                                                           "insert",
                                                           "is_checked",
                                                           "is_enabled",
                                                           "items",
                                                           "new",
                                                           "popup",
                                                           "prepend",
                                                           "remove",
                                                           "remove_at",
                                                           "set_accelerator",
                                                           "set_as_app_menu",
                                                           "set_as_help_menu_for_nsapp",
                                                           "set_as_window_menu",
                                                           "set_as_windows_menu_for_nsapp",
                                                           "set_checked",
                                                           "set_enabled",
                                                           "set_icon",
                                                           "set_text",
                                                           "text"};
constexpr std::array<std::string_view, 8> kPathDefault = {"basename", "dirname",   "extname", "is_absolute",
                                                          "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 1> kResourcesDefault = {"close"};
constexpr std::array<std::string_view, 12> kTrayDefault = {"get_by_id",
                                                           "new",
                                                           "remove_by_id",
                                                           "set_icon",
                                                           "set_icon_as_template",
                                                           "set_icon_with_as_template",
                                                           "set_menu",
                                                           "set_show_menu_on_left_click",
                                                           "set_temp_dir_path",
                                                           "set_title",
                                                           "set_tooltip",
                                                           "set_visible"};
constexpr std::array<std::string_view, 4> kWebviewDefault = {"get_all_webviews", "internal_toggle_devtools",
                                                             "webview_position", "webview_size"};
// Operations listed as other get their allow and deny permissions but stay out of the area's
// default set, so a page must be granted them by name.
constexpr std::array<std::string_view, 4> kWebviewOther = {"create_webview", "set_webview_size", "set_webview_zoom",
                                                           "webview_close"};
constexpr std::array<std::string_view, 28> kWindowDefault = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};
constexpr std::array<std::string_view, 15> kWindowOther = {
    "close",    "create",    "destroy", "hide",           "maximize",        "minimize",   "set_focus", "set_position",
    "set_size", "set_title", "show",    "start_dragging", "toggle_maximize", "unmaximize", "unminimize"};

// The nine in the type must match the entries listed; more initializers than that fail to compile.
// Areas without other operations pass {} and get an empty span.
constexpr std::array<FrameworkArea, 9> kAreas = {{
    {"core:app", kAppDefault, {}},
    {"core:event", kEventDefault, {}},
    {"core:image", kImageDefault, {}},
    {"core:menu", kMenuDefault, {}},
    {"core:path", kPathDefault, {}},
    {"core:resources", kResourcesDefault, {}},
    {"core:tray", kTrayDefault, {}},
    {"core:webview", kWebviewDefault, kWebviewOther},
    {"core:window", kWindowDefault, kWindowOther},
}};

// The members of the framework's overall default set, in the order it names them.
constexpr std::array<std::string_view, 9> kCoreDefaultMembers = {
    "core:path:default",  "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default"};

// The identifier uses the hyphenated slug while the permission lists the command name as written.
// For example "set_focus" gives identifier "allow-set-focus" allowing command "set_focus".
fw::Permission allow_permission(std::string_view name) {
  fw::Permission p;
  p.identifier = allow_identifier(name);
  p.commands_allowed = {std::string(name)};
  return p;
}

fw::Permission deny_permission(std::string_view name) {
  fw::Permission p;
  p.identifier = deny_identifier(name);
  p.commands_denied = {std::string(name)};
  return p;
}

// The identifier is copied out first because reading p.identifier and moving p in the same call
// would leave the order of the two unspecified. A duplicate identifier replaces the earlier
// permission rather than being kept twice.
void add_permission(fw::Manifest& m, fw::Permission p) {
  std::string id = p.identifier;
  m.permissions.insert_or_assign(std::move(id), std::move(p));
}

// Takes what follows the first colon, so "core:window" gives "window". A key with no colon gives
// npos, and npos + 1 wraps to 0, so the whole key is returned.
std::string area_name(const FrameworkArea& area) {
  std::string_view key = area.manifest_key;
  return std::string(key.substr(key.find(':') + 1));
}

// Both permissions are made for every operation, with descriptions such as "Allows the window
// operation close." and "Denies the window operation close.".
void add_operation(fw::Manifest& m, const FrameworkArea& area, std::string_view op) {
  fw::Permission allow = allow_permission(op);
  allow.description = "Allows the " + area_name(area) + " operation " + std::string(op) + ".";
  fw::Permission deny = deny_permission(op);
  deny.description = "Denies the " + area_name(area) + " operation " + std::string(op) + ".";
  add_permission(m, std::move(allow));
  add_permission(m, std::move(deny));
}

// Only the allow identifiers of the default operations go into the set. Deny permissions are
// created but never listed in it.
fw::Manifest area_manifest(const FrameworkArea& area) {
  fw::Manifest m;
  fw::PermissionSet defaults{"default", "The " + area_name(area) + " operations that pages get by default.", {}};
  for (auto op : area.default_operations) {
    add_operation(m, area, op);
    defaults.permissions.push_back(allow_identifier(op));
  }
  for (auto op : area.other_operations) add_operation(m, area, op);
  m.default_permission = std::move(defaults);
  return m;
}

// The set refers to other manifests' sets by "core:<area>:default", in the order of
// kCoreDefaultMembers rather than that of kAreas.
fw::Manifest core_manifest() {
  fw::Manifest m;
  fw::PermissionSet defaults{"default", "The default permissions of every framework area.", {}};
  for (auto member : kCoreDefaultMembers) defaults.permissions.emplace_back(member);
  m.default_permission = std::move(defaults);
  return m;
}

// The slug is computed on the name alone, and the prefix is prepended unchanged afterwards.
std::string prefixed_slug(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + command_slug(name);
}

}  // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the whole run.
std::span<const FrameworkArea> framework_areas() { return kAreas; }

std::string allow_identifier(std::string_view name) { return prefixed_slug("allow-", name); }
std::string deny_identifier(std::string_view name) { return prefixed_slug("deny-", name); }

// commands() is walked twice, first adding every allow and then every deny. No sets are added and
// default_permission is left as constructed.
fw::Manifest app_manifest() {
  fw::Manifest m;
  for (const auto& c : commands()) add_permission(m, allow_permission(c.name));
  for (const auto& c : commands()) add_permission(m, deny_permission(c.name));
  return m;
}

// emplace never overwrites an existing entry, so each key must be distinct: the app key, "core"
// and the nine area keys.
fw::ManifestMap build_manifest_map() {
  fw::ManifestMap map;
  map.emplace(fw::kAppManifestKey, app_manifest());
  map.emplace("core", core_manifest());
  for (const auto& area : kAreas) map.emplace(area.manifest_key, area_manifest(area));
  return map;
}

}  // namespace kova
