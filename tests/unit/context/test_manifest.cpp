// The command list and the manifest map made from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "context/commands.hpp"
#include "context/manifest.hpp"

namespace {

// Each hyphen becomes an underscore. After the "allow-" or "deny-" prefix is cut off, "fm-list"
// turns back into the command name "fm_list".
std::string unslug(std::string s) {
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Lower-case ASCII words joined by single underscores.
bool is_command_name(const std::string& name) {
  // `after_letter` records whether the last character was a letter, and an underscore is taken
  // only right after one. So "fm__list" and "_fm" fail at the underscore, and returning
  // `after_letter` rejects both the empty name and a trailing "fm_".
  bool after_letter = false;
  for (char c : name) {
    if (c == '_' && after_letter) {
      after_letter = false;
    } else if (c >= 'a' && c <= 'z') {
      after_letter = true;
    } else {
      return false;
    }
  }
  return after_letter;
}

// There are 96 entries with names of 7 to 17 characters. Each name must compare greater than the
// one before it, which keeps the list sorted with no repeats.
TEST(Commands, ListHasTheNinetySixNamesWithTheirGrantsAndArms) {
  auto list = kova::commands();
  ASSERT_EQ(list.size(), 96u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string name(list[i].name);
    EXPECT_TRUE(is_command_name(name)) << name;
    EXPECT_GE(name.size(), 7u) << name;
    EXPECT_LE(name.size(), 17u) << name;
    if (i > 0) {
      EXPECT_LT(list[i - 1].name, list[i].name);
    }
    // A command has an arm exactly when a capability grants it.
    EXPECT_EQ(list[i].arm == kova::Arm::None, list[i].grant == kova::Grant::None) << name;
  }

  // The map's `operator[]` starts an unseen key at zero. The grant counts add up with the four
  // ungranted names: 45 + 42 + 4 + 1 + 4 = 96.
  std::vector<std::string> ungranted;
  std::map<kova::Grant, int> grants;
  std::map<kova::Arm, int> arms;
  for (const auto& c : list) {
    if (c.grant == kova::Grant::None) ungranted.emplace_back(c.name);
    ++grants[c.grant];
    ++arms[c.arm];
  }
  EXPECT_EQ(ungranted, (std::vector<std::string>{"shot_drop", "window_app", "window_app_action", "window_app_drag"}));
  EXPECT_EQ(grants[kova::Grant::LocalPages], 45);
  EXPECT_EQ(grants[kova::Grant::Portal], 42);
  EXPECT_EQ(grants[kova::Grant::Both], 4);
  EXPECT_EQ(grants[kova::Grant::SetupPage], 1);
  // mixer_set arrives on the main thread and queues its calls, so that they keep their order.
  EXPECT_EQ(arms[kova::Arm::Sync], 45);
  // Sync 45 plus the task arms 47 gives 92, the granted commands. With 16 blocking, plain Task
  // holds 31.
  EXPECT_EQ(arms[kova::Arm::Task] + arms[kova::Arm::TaskBlocking], 47);
  // The file manager's long walks, copies, removals, archives, disk looks and elevation prompts,
  // and the picker's start (it settles, captures and waits for its page), wait on the blocking pool.
  EXPECT_EQ(arms[kova::Arm::TaskBlocking], 16);
  // 96 minus the arm-less entries being 92 leaves exactly four with `Arm::None`, the same four
  // that have no grant.
  EXPECT_EQ(96 - arms[kova::Arm::None], 92);
}

TEST(Commands, FindMatchesWholeNamesByteForByte) {
  ASSERT_NE(kova::find_command("fm_list"), nullptr);
  EXPECT_EQ(kova::find_command("fm_list")->name, "fm_list");
  EXPECT_EQ(kova::find_command("connect")->arm, kova::Arm::TaskBlocking);
  // A changed case, a hyphen, a trailing space, a prefix, a longer name and the empty string must
  // all miss.
  for (const char* wrong : {"Fm_list", "fm-list", "fm_list ", "fm_lis", "fm_lists", ""})
    EXPECT_EQ(kova::find_command(wrong), nullptr) << wrong;
}

TEST(AppManifest, HoldsAnAllowAndADenyPermissionPerCommand) {
  fw::Manifest m = kova::app_manifest();
  // 2 × 96 = 192. The map is ordered by identifier, so its first key comes from the first
  // command's allow and its last from the last command's deny.
  ASSERT_EQ(m.permissions.size(), 192u);
  EXPECT_EQ(m.permissions.begin()->first, "allow-app-memory");
  EXPECT_EQ(m.permissions.rbegin()->first, "deny-window-app-drag");
  EXPECT_FALSE(m.default_permission);
  EXPECT_TRUE(m.permission_sets.empty());
  EXPECT_FALSE(m.global_scope_schema);

  std::set<std::string> allowed, denied;
  for (const auto& [id, p] : m.permissions) {
    EXPECT_EQ(p.identifier, id);
    EXPECT_FALSE(p.version || p.description || p.scope_allowed || p.scope_denied || p.platforms) << id;
    // An "allow-" identifier names its command in `commands_allowed`, a "deny-" one in
    // `commands_denied`. The prefix lengths 6 and 5 are cut before `unslug`, so "deny-fm-list"
    // gives "fm_list".
    ASSERT_EQ(p.commands_allowed.size() + p.commands_denied.size(), 1u) << id;
    bool allow = id.starts_with("allow-");
    ASSERT_TRUE(allow || id.starts_with("deny-")) << id;
    const std::string& command = allow ? p.commands_allowed.at(0) : p.commands_denied.at(0);
    EXPECT_EQ(command, unslug(id.substr(allow ? 6 : 5))) << id;
    EXPECT_NE(kova::find_command(command), nullptr) << id;
    (allow ? allowed : denied).insert(command);
  }
  // 96 distinct allowed commands and an equal denied set mean every command has both permissions,
  // none twice.
  EXPECT_EQ(allowed.size(), 96u);
  EXPECT_EQ(allowed, denied);

  // Every allow- identifier sorts before every deny- one.
  auto first_deny = m.permissions.find("deny-app-memory");
  ASSERT_NE(first_deny, m.permissions.end());
  // "allow-" sorts before "deny-", and app_memory is the first command. So the first deny key sits
  // after exactly the 96 allow keys.
  EXPECT_EQ(std::distance(m.permissions.begin(), first_deny), 96);
}

TEST(AppManifest, SlugTurnsUnderscoresIntoHyphensAndNothingElse) {
  EXPECT_EQ(kova::allow_identifier("app_tab_title"), "allow-app-tab-title");
  EXPECT_EQ(kova::deny_identifier("app_tab_title"), "deny-app-tab-title");
  EXPECT_EQ(kova::allow_identifier("connect"), "allow-connect");
  EXPECT_EQ(kova::deny_identifier("get_close_to_tray"), "deny-get-close-to-tray");

  fw::Manifest m = kova::app_manifest();
  const fw::Permission& allow = m.permissions.at("allow-fm-list");
  EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{"fm_list"});
  EXPECT_TRUE(allow.commands_denied.empty());
  const fw::Permission& deny = m.permissions.at("deny-fm-list");
  EXPECT_TRUE(deny.commands_allowed.empty());
  EXPECT_EQ(deny.commands_denied, std::vector<std::string>{"fm_list"});
  EXPECT_EQ(m.permissions.count("allow-fm_list"), 0u);
  EXPECT_EQ(m.permissions.count("Allow-fm-list"), 0u);
}

TEST(ManifestMap, AppManifestFirstThenTheFrameworkManifests) {
  fw::ManifestMap map = kova::build_manifest_map();
  std::vector<std::string> keys;
  for (const auto& [key, m] : map) keys.push_back(key);
  // The expected order is byte order: '_' (0x5F) sorts before 'c' (0x63), and "core" sorts before
  // each "core:" key it prefixes.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview", "core:window"}));

  const fw::Manifest& core = map.at("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_permission);
  EXPECT_EQ(core.default_permission->identifier, "default");
  // The core manifest holds no permissions of its own. Its default set names each area's default,
  // in this fixed order rather than sorted.
  EXPECT_EQ(core.default_permission->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(ManifestMap, EachAreaHasAnAllowAndADenyPerOperationAndADefaultSet) {
  fw::ManifestMap map = kova::build_manifest_map();
  std::size_t default_ops = 0;
  for (const auto& area : kova::framework_areas()) {
    const fw::Manifest& m = map.at(std::string(area.manifest_key));
    std::size_t ops = area.default_operations.size() + area.other_operations.size();
    // Every operation of an area, in the default set or not, has one allow and one deny, each
    // naming the command its identifier slugs.
    EXPECT_EQ(m.permissions.size(), 2 * ops) << area.manifest_key;
    for (const auto& [id, p] : m.permissions) {
      bool allow = id.starts_with("allow-");
      const auto& named = allow ? p.commands_allowed : p.commands_denied;
      ASSERT_EQ(named.size(), 1u) << id;
      EXPECT_EQ(named[0], unslug(id.substr(allow ? 6 : 5))) << id;
    }
    ASSERT_TRUE(m.default_permission) << area.manifest_key;
    EXPECT_EQ(m.default_permission->permissions.size(), area.default_operations.size());
    for (const auto& member : m.default_permission->permissions)
      EXPECT_TRUE(member.starts_with("allow-") && m.permissions.count(member)) << member;
    default_ops += area.default_operations.size();
  }
  EXPECT_EQ(default_ops, 92u);

  const fw::Manifest& window = map.at("core:window");
  EXPECT_EQ(window.permissions.at("allow-toggle-maximize").commands_allowed,
            std::vector<std::string>{"toggle_maximize"});
  const auto& window_defaults = window.default_permission->permissions;
  for (const char* refused : {"allow-show", "allow-hide", "allow-set-size", "allow-create", "allow-close",
                              "allow-minimize", "allow-start-dragging", "allow-toggle-maximize"}) {
    // These window operations have permissions defined but stay out of the window default set, so
    // granting the default does not grant them.
    EXPECT_TRUE(window.permissions.count(refused)) << refused;
    EXPECT_EQ(std::count(window_defaults.begin(), window_defaults.end(), refused), 0) << refused;
  }
  const fw::Manifest& webview = map.at("core:webview");
  EXPECT_TRUE(webview.permissions.count("deny-create-webview"));
  EXPECT_TRUE(webview.permissions.count("allow-set-webview-zoom"));
}

}  // namespace
