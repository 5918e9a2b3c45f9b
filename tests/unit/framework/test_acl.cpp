// Admission of page calls through the program's real permission table, and the patterns it uses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "context/capabilities.hpp"
#include "context/manifest.hpp"
#include "framework/acl.hpp"

namespace {

// The host here must equal the domain passed to build_authority below, or every case expecting
// portal admission would fail.
constexpr const char* kPortal = "https://portal.kova.example/";

// Built once on first use by a function-local static and shared by every test. The shared_ptr
// lives to program exit, so the returned reference never dangles.
const fw::Authority& authority() {
  static const std::shared_ptr<fw::Authority> instance = kova::build_authority("portal.kova.example");
  return *instance;
}

// Local calls all carry the same origin URL. Only the window and web view labels tell them apart.
fw::CallSite local_site(std::string window, std::string webview) {
  return {std::move(window), std::move(webview), fw::Origin{true, "kova://localhost/index.html"}};
}
// The boolean false marks a remote origin, and the URL is what the table's URL patterns are
// matched against.
fw::CallSite remote_site(std::string window, std::string webview, std::string url) {
  return {std::move(window), std::move(webview), fw::Origin{false, std::move(url)}};
}

// Window label first, web view label second. kStrip and kTerminal share window main with the setup
// page and differ only by web view, and "term-3" is there to hit the "term-*" glob.
const fw::CallSite kSetup = local_site("main", "main");
const fw::CallSite kStrip = local_site("main", "tabs");
const fw::CallSite kTerminal = local_site("main", "term-3");
const fw::CallSite kFlyout = local_site("music", "music");
const fw::CallSite kPicker = local_site("picker", "picker");
const fw::CallSite kShot = local_site("shot", "shot");
const fw::CallSite kPortalPage = remote_site("main", "main", kPortal);
const fw::CallSite kPortalDeep = remote_site("main", "main", "https://portal.kova.example/app/files?x=1#top");
// Same portal URL as kPortalPage but in web view "app-4", for cases that show which commands
// follow the origin rather than the web view.
const fw::CallSite kPortalTab = remote_site("main", "app-4", kPortal);

struct AdmissionCase {
  const char* what;
  const char* key;
  fw::CallSite site;
  std::size_t entries;  // admitting entries; 0 means refused
};

// Each row is checked three ways: check() must report admitted exactly when the expected count is
// non-zero, must list that many admitting entries, and a hook built from a second, independently
// built authority must agree. For example, fm_list from the portal page matches both remote
// patterns of its entry list (2), while from the tab strip only the local entry for window main
// admits (1).
TEST(Admission, RealTableAdmitsAndRefusesAsGranted) {
  const std::vector<AdmissionCase> cases = {
      {"portal command from the portal page", "fm_list", kPortalPage, 2},
      {"portal command, any path, query and hash", "fm_list", kPortalDeep, 2},
      {"portal command from the flyout", "fm_list", kFlyout, 0},
      {"portal command from the tab strip (window main)", "fm_list", kStrip, 1},
      {"local command from the portal page", "tab_new", kPortalPage, 0},
      {"local command from the tab strip", "tab_new", kStrip, 1},
      {"shared command from the flyout", "machine_temps", kFlyout, 1},
      {"shared command from the portal page", "machine_temps", kPortalPage, 2},
      {"shared command from the tab strip", "machine_temps", kStrip, 2},
      {"shared command from the picker", "shot_done", kPicker, 1},
      {"local command from the screenshot window", "shot_start", kShot, 1},
      {"portal command from the screenshot window", "shot_take", kShot, 0},
      {"portal page in a web tab, portal command", "storage_list", kPortalTab, 2},
      {"portal page in a web tab, local command", "tab_close", kPortalTab, 0},
      {"setup page saves the configuration", "save_config", kSetup, 1},
      {"portal page in web view main cannot", "save_config", kPortalPage, 0},
      {"setup page reaches portal commands too", "storage_fetch", kSetup, 1},
      {"terminal page writes", "terminal_write", kTerminal, 1},
      {"\"term-\" alone matches term-*", "terminal_write", local_site("elsewhere", "term-"), 1},
      {"\"term\" does not match term-*", "terminal_write", local_site("elsewhere", "term"), 0},
      {"web-view globs are case-sensitive", "terminal_write", local_site("elsewhere", "Term-1"), 0},
      {"a local page outside the four windows", "tab_new", local_site("other", "other"), 0},
      {"window label is matched whole", "tab_new", local_site("mainx", "x"), 0},
      {"http is refused", "fm_list", remote_site("main", "main", "http://portal.kova.example/"), 0},
      {"a sub-domain is refused", "fm_list", remote_site("main", "main", "https://a.portal.kova.example/"), 0},
      // Shown in kova and carried by the tunnel, but another origin than the portal's, and the
      // server may answer that host name with another site: no command.
      {"the fully qualified name is refused", "fm_list", remote_site("main", "main", "https://portal.kova.example./"),
       0},
      {"a fully qualified sub-domain is refused", "fm_list",
       remote_site("main", "main", "https://a.portal.kova.example./"), 0},
      {"a longer host is refused", "fm_list", remote_site("main", "main", "https://portal.kova.example.evil.test/"), 0},
      {"user info naming the portal", "fm_list", remote_site("main", "main", "https://portal.kova.example@evil.test/"),
       0},
      {"another port is refused", "fm_list", remote_site("main", "main", "https://portal.kova.example:8443/"), 0},
      {"the explicit default port is the portal", "fm_list",
       remote_site("main", "main", "https://portal.kova.example:443/x"), 2},
      {"host case is folded like a URL parser", "fm_list", remote_site("main", "main", "https://PORTAL.Kova.Example/"),
       2},
      {"another site in web view main", "fm_list", remote_site("main", "main", "https://evil.test/"), 0},
      {"another site in a web tab", "storage_list", remote_site("main", "app-2", "https://evil.test/"), 0},
      {"remote call with no URL", "fm_list", remote_site("main", "main", ""), 0},
      {"capital letters in the key", "FM_LIST", kSetup, 0},
      {"one capital letter in the key", "Fm_list", kSetup, 0},
      {"hyphens in the key", "fm-list", kSetup, 0},
      {"a trailing blank in the key", "fm_list ", kSetup, 0},
      {"ungranted shot_drop", "shot_drop", kSetup, 0},
      {"ungranted window_app", "window_app", kStrip, 0},
      {"ungranted window_app_action", "window_app_action", kPortalPage, 0},
      {"ungranted window_app_drag", "window_app_drag", kStrip, 0},
      {"an unknown key", "no_such_command", kSetup, 0},
      {"framework listen from the tab strip", "plugin:event|listen", kStrip, 1},
      {"framework listen from the setup page", "plugin:event|listen", kSetup, 1},
      {"framework listen from the portal page", "plugin:event|listen", kPortalPage, 0},
      {"framework listen from a portal web tab", "plugin:event|listen", kPortalTab, 0},
      {"framework window op from the portal page", "plugin:window|minimize", kPortalPage, 0},
      {"granted window op beyond the default set", "plugin:window|toggle_maximize", kStrip, 1},
      {"duplicated window key admits through both", "plugin:window|is_visible", kFlyout, 2},
      {"default-set window op", "plugin:window|scale_factor", kPicker, 1},
      {"terminal page in a term- web view", "plugin:event|listen", kTerminal, 1},
      {"refused window show", "plugin:window|show", kStrip, 0},
      {"refused window set_size", "plugin:window|set_size", kSetup, 0},
      {"refused window create", "plugin:window|create", kSetup, 0},
      {"refused webview create_webview", "plugin:webview|create_webview", kSetup, 0},
      {"refused webview set_webview_zoom", "plugin:webview|set_webview_zoom", kStrip, 0},
      {"hyphenated framework operation", "plugin:window|toggle-maximize", kStrip, 0},
      {"an area that does not exist", "plugin:shell|open", kSetup, 0},
  };
  // A separate build rather than the cached authority, so the hook's answers also show that two
  // builds of the table behave alike.
  fw::AdmissionHook hook = fw::admission_hook(kova::build_authority("portal.kova.example"));
  for (const auto& c : cases) {
    fw::Admission a = authority().check(c.key, c.site);
    EXPECT_EQ(a.admitted, c.entries > 0) << c.what;
    EXPECT_EQ(a.entries.size(), c.entries) << c.what;
    EXPECT_EQ(hook(c.key, c.site), c.entries > 0) << c.what;
  }
}

// Admission entries point into the table's own list and come out in list order. machine_temps has
// local entries first and portal entries after them, so the strip gets indices 0 and 1 and the
// portal page gets 2 and 3.
TEST(Admission, AdmittingEntriesGoInTableOrder) {
  const auto& list = authority().table().allowed.at("machine_temps");
  fw::Admission strip = authority().check("machine_temps", kStrip);
  ASSERT_EQ(strip.entries.size(), 2u);
  EXPECT_EQ(strip.entries[0], &list[0]);
  EXPECT_EQ(strip.entries[1], &list[1]);
  fw::Admission portal = authority().check("machine_temps", kPortalPage);
  ASSERT_EQ(portal.entries.size(), 2u);
  EXPECT_EQ(portal.entries[0], &list[2]);
  EXPECT_EQ(portal.entries[1], &list[3]);
}

// Admission is decided from the call site's origin at call time. The same window and web view
// labels lose save_config and gain fm_list once the origin becomes the portal URL.
TEST(Admission, TheSameWebViewChangesRowsAsItNavigates) {
  fw::CallSite site = kSetup;
  EXPECT_TRUE(authority().check("save_config", site));
  site.origin = fw::Origin{false, "https://portal.kova.example/home"};
  EXPECT_FALSE(authority().check("save_config", site));
  EXPECT_TRUE(authority().check("fm_list", site));
}

// Keys starting with "plugin:" are counted as framework keys, the rest as program keys. No entry
// may carry a scope, and any framework key with more than one entry is collected to be checked
// below.
TEST(PermissionTable, CountsOfProgramAndFrameworkKeys) {
  const fw::PermissionTable& table = authority().table();
  std::size_t program_keys = 0, program_entries = 0, framework_keys = 0, framework_entries = 0;
  std::vector<std::string> doubled;
  for (const auto& [key, list] : table.allowed) {
    bool framework = key.starts_with("plugin:");
    (framework ? framework_keys : program_keys) += 1;
    (framework ? framework_entries : program_entries) += list.size();
    if (framework && list.size() != 1) doubled.push_back(key);
    for (const auto& e : list) EXPECT_FALSE(e.scope) << key;
  }
  // 92 program keys plus 96 framework keys give the 188 keys the next test expects. The 99
  // framework entries are 96 single entries plus one extra entry for each of the three doubled
  // keys.
  EXPECT_EQ(program_keys, 92u);
  EXPECT_EQ(program_entries, 188u);
  EXPECT_EQ(framework_keys, 96u);
  EXPECT_EQ(framework_entries, 99u);
  EXPECT_EQ(doubled, (std::vector<std::string>{"plugin:window|internal_toggle_maximize", "plugin:window|is_maximized",
                                               "plugin:window|is_visible"}));
  // Each doubled framework key must hold two local entries with identical web view glob sources,
  // compared position by position.
  for (const auto& key : doubled) {
    const auto& list = table.allowed.at(key);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].context.is_local() && list[1].context.is_local());
    ASSERT_EQ(list[0].webviews.size(), list[1].webviews.size());
    for (std::size_t i = 0; i < list[0].webviews.size(); ++i)
      EXPECT_EQ(list[0].webviews[i].source(), list[1].webviews[i].source());
  }
  // No refusals are in the program's table, and app commands are checked, which is the setting
  // under which unknown keys such as no_such_command are refused.
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.app_commands_checked);
}

// Keys come out in byte order. "picker_start" < "plugin:" because 'i' < 'l', and "plugin:" <
// "portal_reload" because 'l' < 'o', so the framework block sits between them.
TEST(PermissionTable, KeysRunInByteOrderWithTheFrameworkBlockInside) {
  std::vector<std::string> keys;
  for (const auto& [key, list] : authority().table().allowed) keys.push_back(key);
  ASSERT_EQ(keys.size(), 188u);
  EXPECT_EQ(keys.front(), "app_memory");
  EXPECT_EQ(keys.back(), "terminal_write");
  auto first = std::find_if(keys.begin(), keys.end(), [](const std::string& k) { return k.starts_with("plugin:"); });
  ASSERT_NE(first, keys.end());
  EXPECT_EQ(*std::prev(first), "picker_start");
  EXPECT_EQ(*first, "plugin:app|bundle_type");
  // The block has 96 keys, so first+95 is its last key and first+96 is the first program key after
  // it.
  EXPECT_EQ(*(first + 95), "plugin:window|toggle_maximize");
  EXPECT_EQ(*(first + 96), "portal_reload");
}

// Reduces globs to their source text so whole lists can be compared with one EXPECT_EQ.
std::vector<std::string> sources(const std::vector<fw::Glob>& globs) {
  std::vector<std::string> out;
  for (const auto& g : globs) out.push_back(g.source());
  return out;
}

TEST(PermissionTable, SharedCommandHasTheLocalEntryThenThePortalEntries) {
  const auto& list = authority().table().allowed.at("music_get");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].context.is_local());
  EXPECT_EQ(sources(list[0].windows), (std::vector<std::string>{"main", "music", "picker", "shot"}));
  EXPECT_EQ(sources(list[0].webviews), (std::vector<std::string>{"main", "music", "picker", "shot", "tabs", "term-*"}));
  EXPECT_TRUE(list[1].context.is_local());
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(sources(list[i].windows), std::vector<std::string>{"main"});
    EXPECT_TRUE(list[i].webviews.empty());
  }
  ASSERT_NE(list[2].context.remote_pattern(), nullptr);
  EXPECT_EQ(list[2].context.remote_pattern()->source(), "https://portal.kova.example");
  ASSERT_NE(list[3].context.remote_pattern(), nullptr);
  EXPECT_EQ(list[3].context.remote_pattern()->source(), "https://portal.kova.example/*");
}

// The one-argument build takes the portal domain from kova::build::kPortalDomain, and fm_list then
// has three entries with the bare origin at index 1. Passing a domain replaces it, so a table
// built for files.example.org refuses the portal page.
TEST(PermissionTable, PortalDomainComesFromTheBuildSetting) {
  auto table = kova::build_permission_table(kova::build_manifest_map());
  const auto& list = table.allowed.at("fm_list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].context.remote_pattern()->source(), "https://" + std::string(kova::build::kPortalDomain));
  auto other = kova::build_permission_table(kova::build_manifest_map(), "files.example.org");
  fw::CallSite site = remote_site("main", "main", "https://files.example.org/");
  EXPECT_TRUE(fw::admit(other, "fm_list", site));
  EXPECT_FALSE(fw::admit(other, "fm_list", kPortalPage));
}

// A small table of its own for the parts the program's table leaves empty.
fw::ManifestMap tiny_manifests() {
  // allow-x names command x in its fourth field and deny-x in its fifth. The refusal test below
  // finds x among the table's denied entries.
  fw::Manifest app;
  app.permissions["allow-x"] = fw::Permission{"allow-x", {}, {}, {"x"}, {}, {}, {}, {}};
  app.permissions["deny-x"] = fw::Permission{"deny-x", {}, {}, {}, {"x"}, {}, {}, {}};
  fw::ManifestMap map;
  // Stored under the app manifest key, so its commands keep their bare names, as command_key shows
  // below.
  map.emplace(fw::kAppManifestKey, std::move(app));
  return map;
}

TEST(PermissionTable, MatchingRefusalOverturnsAdmissionWithoutLookingAtLabels) {
  fw::Capability grant{"grant", {"w"}, {}, true, {"https://h.test"}, {"allow-x"}};
  fw::Capability refuse{"refuse", {"nowhere"}, {}, false, {"https://h.test"}, {"deny-x"}};
  std::vector<fw::Capability> caps = {grant, refuse};
  fw::PermissionTable table = fw::resolve_capabilities(tiny_manifests(), caps);
  ASSERT_EQ(table.denied.at("x").size(), 1u);
  EXPECT_TRUE(fw::admit(table, "x", local_site("w", "v")));
  EXPECT_FALSE(fw::admit(table, "x", remote_site("w", "v", "https://h.test/")));
}

// A default table has no entries. With app commands unchecked, any key without "plugin:" passes
// even from the portal page, while a framework key still needs an admitting entry.
TEST(PermissionTable, UncheckedAppCommandsPassButFrameworkKeysDoNot) {
  fw::PermissionTable table;
  table.app_commands_checked = false;
  EXPECT_TRUE(fw::admit(table, "anything", kPortalPage));
  EXPECT_FALSE(fw::admit(table, "plugin:window|show", kSetup));
}

// A reference naming no permission, an unknown permission area or an unknown manifest makes
// resolution throw invalid_argument. A URL the pattern parser refuses surfaces as its
// PatternError.
TEST(PermissionTable, UnresolvableGrantsStopTheBuild) {
  for (const char* reference : {"allow-y", "core:window:allow-show", "nothing:default"}) {
    std::vector<fw::Capability> caps = {fw::Capability{"c", {"w"}, {}, true, {}, {reference}}};
    EXPECT_THROW(fw::resolve_capabilities(tiny_manifests(), caps), std::invalid_argument) << reference;
  }
  std::vector<fw::Capability> bad_url = {fw::Capability{"c", {"w"}, {}, false, {"https://*.h.test"}, {"allow-x"}}};
  EXPECT_THROW(fw::resolve_capabilities(tiny_manifests(), bad_url), fw::PatternError);
}

// The app manifest yields the bare command. Other manifests give "plugin:", the manifest name
// without a leading "core:", a "|", then the command.
TEST(PermissionTable, CommandKeysOfManifests) {
  EXPECT_EQ(fw::command_key(fw::kAppManifestKey, "fm_list"), "fm_list");
  EXPECT_EQ(fw::command_key("core:window", "is_visible"), "plugin:window|is_visible");
  EXPECT_EQ(fw::command_key("dialog", "open"), "plugin:dialog|open");
}

struct UrlCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPattern, MatchesAsTheAdjustedStandardSays) {
  const std::vector<UrlCase> cases = {
      {"https://portal.kova.example", "https://portal.kova.example", true},
      {"https://portal.kova.example", "https://portal.kova.example/a/b?q=1#h", true},
      {"https://portal.kova.example", "https://user:pw@portal.kova.example/", true},
      {"https://portal.kova.example", "https://a@b@portal.kova.example/", true},
      {"https://portal.kova.example", "HTTPS://PORTAL.KOVA.EXAMPLE/", true},
      {"https://portal.kova.example", "https://portal.kova.example:443/", true},
      {"https://portal.kova.example", "https://portal.kova.example:0443/", true},
      {"https://portal.kova.example", "https:\\\\portal.kova.example\\x", true},
      {"https://portal.kova.example", "http://portal.kova.example/", false},
      {"https://portal.kova.example", "wss://portal.kova.example/", false},
      {"https://portal.kova.example", "https://portal.kova.example:8443/", false},
      {"https://portal.kova.example", "https://portal.kova.example:80/", false},
      {"https://portal.kova.example", "https://portal.kova.example:99999/", false},
      {"https://portal.kova.example", "https://sub.portal.kova.example/", false},
      {"https://portal.kova.example", "https://portal.kova.example./", false},
      {"https://portal.kova.example", "https://xportal.kova.example/", false},
      {"https://portal.kova.example", "https://portal.kova.example@evil.test/", false},
      {"https://portal.kova.example", "https://evil.test/portal.kova.example", false},
      {"https://portal.kova.example", "https://evil.test/?u=https://portal.kova.example", false},
      {"https://portal.kova.example", "https://evil.test#https://portal.kova.example", false},
      {"https://portal.kova.example", "https://portal.kova.example /", false},
      {"https://portal.kova.example", "portal.kova.example", false},
      {"https://portal.kova.example", "", false},
      {"https://portal.kova.example/*", "https://portal.kova.example", true},
      {"https://portal.kova.example/*", "https://portal.kova.example/deep/path", true},
      {"https://portal.kova.example/", "https://portal.kova.example/any", true},
      {"https://h.test:8443/app/*", "https://h.test:8443/app/", true},
      {"https://h.test:8443/app/*", "https://h.test:8443/app/x/y?z", true},
      {"https://h.test:8443/app/*", "https://h.test:8443/App/x", false},
      {"https://h.test:8443/app/*", "https://h.test:8443/app", false},
      {"https://h.test:8443/app/*", "https://h.test:8443/apps", false},
      {"https://h.test:8443/app/*", "https://h.test/app/x", false},
      {"https://h.test:443/x", "https://h.test/x", true},
      {"https://H.Test/x", "https://h.test/x", true},
      {"https://h.test/x", "https://h.test/x/", false},
      {"http://localhost:8080", "http://localhost:8080/anything", true},
      {"http://localhost:8080", "http://localhost/anything", false},
      {"https://h.test/a*c", "https://h.test/abc", true},
      {"https://h.test/a*c", "https://h.test/ac", true},
      {"https://h.test/a*c", "https://h.test/a/b/c", true},
      {"https://h.test/a*c", "https://h.test/acd", false},
      {"https://h.test/%41", "https://h.test/%41", true},
      {"https://h.test/%41", "https://h.test/A", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fw::UrlPattern(c.pattern).matches(c.url), c.matches) << c.pattern << " vs " << c.url;
}

// Each pattern must be rejected when constructed, not later when matched. Wildcards outside the
// path, groups, modifiers, search, hash, user info, bad ports, literal IPv6 and non-ASCII hosts
// are all refused.
TEST(UrlPattern, RefusesSyntaxItDoesNotImplement) {
  for (const char* pattern : {
           "https://*.portal.kova.example",  // wildcard host
           "https://*",                      //
           "*://h.test",                     // wildcard protocol
           "https://h.test:*",               // wildcard port
           "https://h.test/:id",             // named group
           "https://h.test/(.*)",            // regular expression group
           "https://h.test/a?",              // modifier
           "https://h.test/a+",              // modifier
           "https://h.test/{a}",             // group
           "https://h.test/a\\*",            // escape
           "https://h.test/?q=1",            // search
           "https://h.test/#top",            // hash
           "https://user@h.test/",           // user info
           "h.test/path",                    // no protocol
           "https:h.test",                   // no "//"
           "https://",                       // no host
           "https://:8080/",                 //
           "https://h.test:70000",           // port out of range
           "https://h.test:abc",             //
           "https://h test",                 // blank
           "https://h.test/%zz",             // broken escape
           "https://[::1]/",                 // literal IPv6
           "ht_tp://h.test",                 //
           "https://h\xc3\xa9.test",         // not ASCII
       })
    EXPECT_THROW(fw::UrlPattern{pattern}, fw::PatternError) << pattern;
}

// One row per glob check: pattern, label to test, expected result.
struct GlobCase {
  const char* pattern;
  const char* label;
  bool matches;
};

// "*" matches any run of characters, including none, and the pattern must cover the whole label.
// Every other character, "?" included, is a literal compared case-sensitively. An empty pattern
// matches only an empty label, and "a*a" needs at least two characters because the stars cannot
// overlap the a's.
TEST(Glob, StarIsAnyRunAndEverythingElseIsLiteral) {
  const std::vector<GlobCase> cases = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "mainx", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"term-*", "term-", true},
      {"term-*", "term-12", true},
      {"term-*", "term", false},
      {"term-*", "Term-1", false},
      {"term-*", "xterm-1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "x", false},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "ab", false},
      {"a*b*c", "acb", false},
      {"*a", "ba", true},
      {"*a", "ab", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"**", "x", true},
      {"a?c", "abc", false},
      {"a?c", "a?c", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fw::Glob(c.pattern).matches(c.label), c.matches) << c.pattern << " vs " << c.label;
}

}  // namespace
