// The tab operations on a registry of their own, with a sink that records what they ask of the
// windows: selecting, closing with its neighbour rule and delays, cycling with extreme steps,
// moving, renaming, readiness and titles; the strip's state; the web tabs' rules.
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "tabs/tab_operations.hpp"

namespace kova {
namespace {

// Stands in for the windows: each request the tab operations make becomes one string in effects,
// so a case can compare the exact requests and their order.
class RecordingSink : public TabSink {
 public:
  // Set by each case before the action runs; page_fullscreen reports it, and end_page_fullscreen
  // clears it, so a second check within one action would see false.
  bool fullscreen = false;
  std::vector<std::string> effects;

  bool page_fullscreen() const override { return fullscreen; }
  void end_page_fullscreen(const std::vector<std::string>& labels) override {
    fullscreen = false;
    std::string joined;
    // The first label gets no leading comma because joined is still empty, so
    // {"main","term-2","app-3"} becomes "main,term-2,app-3".
    for (const auto& l : labels) joined += (joined.empty() ? "" : ",") + l;
    effects.push_back("end-fullscreen " + joined);
  }
  void tabs_changed() override { effects.push_back("changed"); }
  void fade_in_main() override { effects.push_back("fade-in"); }
  void focus_main_later() override { effects.push_back("focus-main-later"); }
  void layout_and_focus(const std::string& label) override { effects.push_back("layout+focus " + label); }
  void layout() override { effects.push_back("layout"); }
  void focus(const std::string& label) override { effects.push_back("focus " + label); }
  void kill_session(std::uint64_t session) override { effects.push_back("kill " + std::to_string(session)); }
  // The delay is written out as a number and " leave" is added only when leave is true, giving
  // strings such as "close term-2 220 leave" or "close term-2 80".
  void close_webview(const std::string& label, int delay_ms, bool leave) override {
    effects.push_back("close " + label + " " + std::to_string(delay_ms) + (leave ? " leave" : ""));
  }
};

// Builds a terminal entry whose shown and base titles start equal, with a placeholder profile;
// fixed sets both fixed_title and title_pinned, so a fixed title always counts as pinned.
TabEntry terminal(std::string label, std::string title, std::optional<std::uint64_t> session = std::nullopt,
                  bool fixed = false) {
  // Fields not set here keep TabEntry's defaults.
  TabEntry t;
  t.label = std::move(label);
  t.title = title;
  t.base_title = title;
  t.profile = "{profile}";
  t.session = session;
  t.fixed_title = fixed;
  t.title_pinned = fixed;
  return t;
}

// Builds a web entry that is pinned and fixed from the start and has no profile or session, the
// same flags append_web_tab sets in the counter test below.
TabEntry web(std::string label, std::string title) {
  TabEntry t;
  t.label = std::move(label);
  t.title = title;
  t.base_title = title;
  t.app = true;
  t.title_pinned = true;
  t.fixed_title = true;
  return t;
}

// "label:title" per entry, in strip order.
std::vector<std::string> strip(TabRegistry& r) {
  std::vector<std::string> out;
  for (const auto& t : r.tabs) out.push_back(t.label + ":" + t.title);
  return out;
}

// Concatenates unit n times; with "é", which takes two bytes in UTF-8, the result has n characters
// but 2n bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// 100 and 80 characters but 200 and 160 bytes, so a cut counted in bytes would stop after 40
// characters; the expected 80 proves the cut counts characters.
const std::string k100 = repeat("é", 100);
const std::string k80 = repeat("é", 80);

// Table-driven: each case starts from a fresh registry holding main plus its own tabs, runs one
// action, then checks the strip, the active label and the sink's effects.
TEST(TabOperations, Scenarios) {
  using Action = std::function<void(TabRegistry&, RecordingSink&)>;
  struct Case {
    const char* name;
    std::vector<TabEntry> tabs;  // after "main"
    // Written straight into the registry, so it may name a label that is not in the strip, as the
    // term-9 cycle case does.
    std::string active;
    bool fullscreen;
    Action action;
    std::vector<std::string> after;  // label:title
    std::string active_after;
    // Compared as a whole list, so an extra, missing or reordered request fails the case.
    std::vector<std::string> effects;
  };
  // Strip indices are main 0, term-2 1, app-3 2; only term-2 has a session, 7, so only closing it
  // yields "kill 7". main's title "kova" comes from init_tab_registry.
  const std::vector<TabEntry> TW = {terminal("term-2", "bash", 7), web("app-3", "Files")};
  const std::vector<std::string> TW_all = {"main:kova", "term-2:bash", "app-3:Files"};
  // Patterns these cases pin down: landing on main from another tab gives fade-in and
  // focus-main-later instead of layout+focus; a close is delayed 220 ms, except 80 ms in the two
  // cases where main is active afterwards; a closed terminal that has a session is killed before
  // its web view closes; cycling wraps with a true modulo over a wider type, so INT32_MIN from 0
  // gives 1 because 2147483648 = 3 × 715827882 + 2, and INT32_MAX from 2 gives 2147483649 = 3 ×
  // 715827883, remainder 0; move indices count from the tab after main and clamp to the end.
  const std::vector<Case> cases = {
      // select
      {"select a terminal tab",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { select_tab(r, s, "term-2"); },
       TW_all,
       "term-2",
       {"changed", "layout+focus term-2"}},
      {"select the active tab again: a state and a layout all the same",
       TW,
       "app-3",
       false,
       [](auto& r, auto& s) { select_tab(r, s, "app-3"); },
       TW_all,
       "app-3",
       {"changed", "layout+focus app-3"}},
      {"back to main: fade in, focus later",
       TW,
       "term-2",
       false,
       [](auto& r, auto& s) { select_tab(r, s, "main"); },
       TW_all,
       "main",
       {"changed", "fade-in", "focus-main-later"}},
      {"main again: laid out at once",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { select_tab(r, s, "main"); },
       TW_all,
       "main",
       {"changed", "layout+focus main"}},
      {"selecting ends page full screen in every tab first",
       TW,
       "main",
       true,
       [](auto& r, auto& s) { select_tab(r, s, "term-2"); },
       TW_all,
       "term-2",
       {"end-fullscreen main,term-2,app-3", "changed", "layout+focus term-2"}},
      {"an unknown id selects nothing",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { select_tab(r, s, "term-9"); },
       TW_all,
       "main",
       {}},
      // close
      {"close the active last tab: its left neighbour",
       TW,
       "app-3",
       false,
       [](auto& r, auto& s) { close_tab(r, s, "app-3"); },
       {"main:kova", "term-2:bash"},
       "term-2",
       {"close app-3 220", "changed", "layout+focus term-2"}},
      {"close the active terminal: its right neighbour, its session, terminal:leave",
       TW,
       "term-2",
       false,
       [](auto& r, auto& s) { close_tab(r, s, "term-2"); },
       {"main:kova", "app-3:Files"},
       "app-3",
       {"kill 7", "close term-2 220 leave", "changed", "layout+focus app-3"}},
      {"close a tab that is not active: the active one stays, the strip still hears",
       TW,
       "app-3",
       false,
       [](auto& r, auto& s) { close_tab(r, s, "term-2"); },
       {"main:kova", "app-3:Files"},
       "app-3",
       {"kill 7", "close term-2 220 leave", "changed", "layout+focus app-3"}},
      {"close the last tab besides main: 80 ms, no terminal:leave, main fades in",
       {terminal("term-2", "bash")},
       "term-2",
       false,
       [](auto& r, auto& s) { close_tab(r, s, "term-2"); },
       {"main:kova"},
       "main",
       {"close term-2 80", "changed", "fade-in", "focus-main-later"}},
      {"close while main is active: 80 ms",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { close_tab(r, s, "app-3"); },
       {"main:kova", "term-2:bash"},
       "main",
       {"close app-3 80", "changed", "layout+focus main"}},
      {"main never closes", TW, "main", false, [](auto& r, auto& s) { close_tab(r, s, "main"); }, TW_all, "main", {}},
      {"an unknown id closes nothing",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { close_tab(r, s, "app-9"); },
       TW_all,
       "main",
       {}},
      // cycle
      {"cycle -1 from main: the last tab",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { cycle_tab(r, s, -1); },
       TW_all,
       "app-3",
       {"changed", "layout+focus app-3"}},
      {"cycle 1 from the last tab: main",
       TW,
       "app-3",
       false,
       [](auto& r, auto& s) { cycle_tab(r, s, 1); },
       TW_all,
       "main",
       {"changed", "fade-in", "focus-main-later"}},
      {"cycle INT32_MIN from main: (0 - 2147483648) mod 3 = 1",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { cycle_tab(r, s, INT32_MIN); },
       TW_all,
       "term-2",
       {"changed", "layout+focus term-2"}},
      {"cycle INT32_MAX from index 2: (2 + 2147483647) mod 3 = 0, no overflow",
       TW,
       "app-3",
       false,
       [](auto& r, auto& s) { cycle_tab(r, s, INT32_MAX); },
       TW_all,
       "main",
       {"changed", "fade-in", "focus-main-later"}},
      {"cycle with an active tab that is gone counts from main",
       TW,
       "term-9",
       false,
       [](auto& r, auto& s) { cycle_tab(r, s, 1); },
       TW_all,
       "term-2",
       {"changed", "layout+focus term-2"}},
      // move
      {"move to index 0: right after main",
       {terminal("term-2", "a"), terminal("term-3", "b"), web("app-4", "c")},
       "main",
       false,
       [](auto& r, auto& s) { move_tab(r, s, "app-4", 0); },
       {"main:kova", "app-4:c", "term-2:a", "term-3:b"},
       "main",
       {"changed"}},
      {"move beyond the end: last",
       {terminal("term-2", "a"), terminal("term-3", "b"), web("app-4", "c")},
       "main",
       false,
       [](auto& r, auto& s) { move_tab(r, s, "term-2", UINT64_MAX); },
       {"main:kova", "term-3:b", "app-4:c", "term-2:a"},
       "main",
       {"changed"}},
      {"move to index 2",
       {terminal("term-2", "a"), terminal("term-3", "b"), web("app-4", "c")},
       "main",
       false,
       [](auto& r, auto& s) { move_tab(r, s, "term-2", 2); },
       {"main:kova", "term-3:b", "term-2:a", "app-4:c"},
       "main",
       {"changed"}},
      {"main never moves", TW, "main", false, [](auto& r, auto& s) { move_tab(r, s, "main", 2); }, TW_all, "main", {}},
      {"an unknown id moves nothing",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { move_tab(r, s, "term-9", 1); },
       TW_all,
       "main",
       {}},
      // rename
      {"rename trims and keeps 80 characters",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { rename_tab(r, s, "term-2", " \t\u3000" + k100 + "\u00a0 "); },
       {"main:kova", "term-2:" + k80, "app-3:Files"},
       "main",
       {"changed"}},
      {"rename with blanks brings the automatic title back",
       {[] {
         // A terminal whose shown title "mine" differs from its base title "bash" and is pinned,
         // the state a rename leaves; a blank rename must fall back to "bash".
         auto t = terminal("term-2", "bash");
         t.title = "mine";
         t.title_pinned = true;
         return t;
       }()},
       "main",
       false,
       [](auto& r, auto& s) { rename_tab(r, s, "term-2", "   "); },
       {"main:kova", "term-2:bash"},
       "main",
       {"changed"}},
      {"renaming a web tab does nothing",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { rename_tab(r, s, "app-3", "x"); },
       TW_all,
       "main",
       {}},
      {"renaming main does nothing",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { rename_tab(r, s, "main", "x"); },
       TW_all,
       "main",
       {}},
      // ready
      {"ready while active: layout, then focus",
       TW,
       "term-2",
       false,
       [](auto& r, auto& s) { tab_ready(r, s, "term-2"); },
       TW_all,
       "term-2",
       {"layout", "focus term-2"}},
      {"ready while not active: layout only",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { tab_ready(r, s, "term-2"); },
       TW_all,
       "main",
       {"layout"}},
      {"ready of an unknown id: nothing",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { tab_ready(r, s, "term-9"); },
       TW_all,
       "main",
       {}},
      {"a web tab's first load shows it; later loads change nothing",
       TW,
       "app-3",
       false,
       [](auto& r, auto& s) {
         // Only the first call returns true and only it asks for a layout, which is why the
         // expected effects hold a single "layout".
         EXPECT_TRUE(mark_ready(r, s, "app-3"));
         EXPECT_FALSE(mark_ready(r, s, "app-3"));
       },
       TW_all,
       "app-3",
       {"layout"}},
      // titles
      {"a terminal's title: base and shown, not trimmed, 80 characters",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { terminal_tab_title(r, s, "term-2", " " + k100); },
       {"main:kova", "term-2: " + repeat("é", 79), "app-3:Files"},
       "main",
       {"changed"}},
      {"a terminal title never replaces a fixed one",
       {terminal("term-2", "ssh qor", std::nullopt, true)},
       "main",
       false,
       [](auto& r, auto& s) { terminal_tab_title(r, s, "term-2", "vim"); },
       {"main:kova", "term-2:ssh qor"},
       "main",
       {}},
      {"a web tab names itself, trimmed",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { web_tab_title(r, s, "app-3", "  Word \n"); },
       {"main:kova", "term-2:bash", "app-3:Word"},
       "main",
       {"changed"}},
      {"a title from main or a terminal tab changes nothing",
       TW,
       "main",
       false,
       [](auto& r, auto& s) {
         // web_tab_title applies only to web tabs; neither main nor a terminal changes, and
         // neither call produces an effect.
         web_tab_title(r, s, "main", "Portal");
         web_tab_title(r, s, "term-2", "Portal");
       },
       TW_all,
       "main",
       {}},
      {"a blank web tab title changes nothing",
       TW,
       "main",
       false,
       [](auto& r, auto& s) { web_tab_title(r, s, "app-3", " \u3000 "); },
       TW_all,
       "main",
       {}},
  };
  // Each case gets its own registry and sink, so titles, the active label and effects cannot carry
  // over between cases.
  for (const Case& c : cases) {
    TabRegistry r;
    init_tab_registry(r);
    // Appended after main, so the case's first tab is always at index 1.
    r.tabs.insert(r.tabs.end(), c.tabs.begin(), c.tabs.end());
    // Set directly rather than through select_tab, so the sink records nothing before the action
    // runs.
    r.active = c.active;
    RecordingSink sink;
    sink.fullscreen = c.fullscreen;
    c.action(r, sink);
    // The case name is streamed into each failure message to show which row broke.
    EXPECT_EQ(strip(r), c.after) << c.name;
    EXPECT_EQ(r.active, c.active_after) << c.name;
    EXPECT_EQ(sink.effects, c.effects) << c.name;
  }
}

// Walks one terminal through pin and unpin: while pinned, page titles update only base_title; a
// blank rename unpins it and shows the latest base title; a fixed title ignores a blank rename and
// stays pinned.
TEST(TabOperations, RenamePinsAndUnpinsTheTitleSoPageTitlesFollowAgain) {
  TabRegistry r;
  init_tab_registry(r);
  r.tabs.push_back(terminal("term-2", "bash"));
  RecordingSink sink;
  rename_tab(r, sink, "term-2", "mine");
  // Stored as the base title but not shown, because the rename above pinned the shown one.
  terminal_tab_title(r, sink, "term-2", "vim");
  EXPECT_EQ(r.tabs[1].title, "mine") << "a pinned title stays";
  EXPECT_EQ(r.tabs[1].base_title, "vim");
  rename_tab(r, sink, "term-2", " ");
  EXPECT_EQ(r.tabs[1].title, "vim") << "a blank rename brings the page's last title back";
  EXPECT_FALSE(r.tabs[1].title_pinned);
  // Terminal titles are not trimmed and, with the pin gone, replace the shown title, so an empty
  // string is shown as it is.
  terminal_tab_title(r, sink, "term-2", "");
  EXPECT_EQ(r.tabs[1].title, "") << "an empty page title is stored as it is";

  // A fixed terminal at index 2, whose title never gives way to a rename with blanks.
  r.tabs.push_back(terminal("term-3", "ssh qor", std::nullopt, true));
  rename_tab(r, sink, "term-3", "  ");
  EXPECT_EQ(r.tabs[2].title, "ssh qor");
  EXPECT_TRUE(r.tabs[2].title_pinned) << "a fixed title stays pinned";
}

// The expected dump shows keys sorted byte-wise at both levels ("active" before "back", "app"
// before "id"), scheme null while the cell is empty, kova true only for main and terminal true
// only for term-1.
TEST(TabsState, KeysInByteOrderSchemeNullUntilSetKovaForMainOnly) {
  TabRegistry r;
  init_tab_registry(r);
  r.tabs.push_back(terminal("term-1", "bash"));
  r.tabs.push_back(web("app-2", "Files"));
  r.active = "app-2";
  // Left empty, so the first state has "scheme":null; both history flags start false.
  TabSchemeCell scheme;
  HistoryFlags history;
  EXPECT_EQ(tabs_state(r, scheme, history).dump(),
            R"({"active":"app-2","back":false,"forward":false,"scheme":null,"tabs":[)"
            R"({"app":false,"id":"main","kova":true,"terminal":false,"title":"kova"},)"
            R"({"app":false,"id":"term-1","kova":false,"terminal":true,"title":"bash"},)"
            R"({"app":true,"id":"app-2","kova":false,"terminal":false,"title":"Files"}]})");
  // The colours go in unsorted; the dump below comes out in key order, so the order of the stored
  // pairs does not carry over.
  store_tab_scheme(scheme, {{"bg", "#05060f"}, {"accent", "#7D8BFF"}, {"base", "#0a0b18"}, {"accent2", "#a46bff"}});
  // The first argument is back and the second forward, as the state read back below shows.
  history.store(true, false);
  const fw::Json state = tabs_state(r, scheme, history);
  EXPECT_EQ(state["scheme"].dump(), R"({"accent":"#7D8BFF","accent2":"#a46bff","base":"#0a0b18","bg":"#05060f"})");
  EXPECT_EQ(state["back"], true);
  EXPECT_EQ(state["forward"], false);
}

// store returns true only when at least one flag differs from what it already holds.
TEST(TabsState, HistoryFlagsReportOnlyChanges) {
  HistoryFlags h;
  EXPECT_FALSE(h.store(false, false)) << "both start false";
  EXPECT_TRUE(h.store(true, false));
  EXPECT_FALSE(h.store(true, false)) << "the same flags twice: one tabs:changed";
  EXPECT_TRUE(h.store(true, true));
  // Only back changed here, from true to false, which is enough to report a change.
  EXPECT_TRUE(h.store(false, true));
}

// Uses process-wide state: it must start false, and the last exchange sets it back to false, which
// the final check confirms.
TEST(TabsState, PageFullscreenChangesOnlyOnAnotherValue) {
  ASSERT_FALSE(page_fullscreen().load());
  // exchange returns true only when the new value differs from the stored one.
  EXPECT_FALSE(exchange_page_fullscreen(false));
  EXPECT_TRUE(exchange_page_fullscreen(true));
  EXPECT_FALSE(exchange_page_fullscreen(true)) << "a second report of the same state does nothing";
  EXPECT_TRUE(exchange_page_fullscreen(false));
  EXPECT_FALSE(page_fullscreen().load());
}

// An accepted path is one slash followed by 1 to 64 characters from letters; the cases reject an
// empty name, more than 64 characters, a second slash, a query, a fragment, spaces, non-ASCII
// text, dots, percent escapes and a trailing slash.
TEST(WebTabs, PathRule) {
  // Exactly 64 allowed characters, checked below, so "/" + letters is the longest path accepted
  // and one more "x" makes it 65 and rejected.
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  ASSERT_EQ(letters.size(), 64u);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/workspace", true},  {"/" + letters, true}, {"/" + letters + "x", false},
      {"/a", true},          {"/", false},          {"", false},
      {"/a/b", false},       {"/a?b", false},       {"/a#b", false},
      {"workspace", false},  {"//a", false},        {"/a b", false},
      {"/caf\u00e9", false}, {"/a.b", false},       {"/%41", false},
      {"/music/", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_kova_page_path(path), ok) << path;
}

// The title is cut to 40 characters; if what is left is empty or all Unicode blanks, the path
// without its slash is shown instead, otherwise the cut text is shown untrimmed.
TEST(WebTabs, DisplayTitle) {
  // 2 spaces and 48 x make 50 characters; the first 40 are the 2 spaces and 38 x, shown with the
  // spaces kept.
  const std::string fifty = "  " + repeat("x", 48);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/workspace", "Workspace", "Workspace"},
      {"/workspace", "   ", "workspace"},
      {"/workspace", "", "workspace"},
      {"/workspace", fifty, fifty.substr(0, 40)},     // leading blanks kept
      {"/music", repeat("é", 45), repeat("é", 40)},   // characters, not bytes
      {"/music", repeat(" ", 40) + "late", "music"},  // the first 40 are blank
      {"/music", "\u3000\u2003\u00a0", "music"},      // Unicode blanks
      {"/music", " Player ", " Player "},             // otherwise unchanged
  };
  for (const auto& [path, title, shown] : cases) EXPECT_EQ(web_tab_display_title(path, title), shown) << title;
}

// take_tab_label draws from one counter whatever the prefix, so "app-1" is followed by "term-2";
// it only hands out labels, as the strip holds just main and the appended app-1.
TEST(WebTabs, OneCounterNumbersBothKindsOfTab) {
  TabRegistry r;
  init_tab_registry(r);
  EXPECT_EQ(take_tab_label(r, "app-"), "app-1");
  EXPECT_EQ(take_tab_label(r, "term-"), "term-2");
  append_web_tab(r, "app-1", "Files");
  ASSERT_EQ(r.tabs.size(), 2u);
  const TabEntry& t = r.tabs[1];
  EXPECT_TRUE(t.app && t.title_pinned && t.fixed_title && !t.ready && !t.profile && !t.session);
  EXPECT_EQ(t.base_title, "Files");
}

// select_tab_by_path asks path_of for each tab's path and picks a web tab whose path equals the
// requested one or sits under it by whole segments: "/music" reaches app-4 at "/music/player",
// "/mus" matches nothing, and term-2's exact "/music" is passed over.
TEST(WebTabs, SelectByUrl) {
  // The current path of each tab's web view; main would match but is never a candidate.
  const std::map<std::string, std::string> paths = {
      {"main", "/music"}, {"term-2", "/music"}, {"app-3", "/musical"}, {"app-4", "/music/player"}, {"app-6", "/files"}};
  // Labels missing from the map, such as app-5, give no path and so cannot be chosen.
  const auto path_of = [&](const std::string& label) -> std::optional<std::string> {
    auto it = paths.find(label);
    return it == paths.end() ? std::nullopt : std::optional(it->second);
  };
  struct Case {
    std::string path;
    std::optional<std::string> selected;
  };
  const std::vector<Case> cases = {
      {"/music", "app-4"},        {"/musical", "app-3"},  {"/music/player", "app-4"},
      {"/files", "app-6"},        {"/mus", std::nullopt}, {"/music/player/x", std::nullopt},
      {"/nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    TabRegistry r;
    init_tab_registry(r);
    r.tabs.push_back(terminal("term-2", "bash"));
    r.tabs.push_back(web("app-3", "Musical"));
    r.tabs.push_back(web("app-4", "Music"));
    r.tabs.push_back(web("app-5", "Gone"));  // its web view is gone: no path
    r.tabs.push_back(web("app-6", "Files"));
    RecordingSink sink;
    // The return value is true exactly when a tab got selected; otherwise the active label stays
    // main.
    EXPECT_EQ(select_tab_by_path(r, sink, c.path, path_of), c.selected.has_value()) << c.path;
    EXPECT_EQ(r.active, c.selected.value_or("main")) << c.path;
  }
}

TEST(TabText, TrimAndCutByScalars) {
  // U+3000, U+2028, U+0085 and a tab all count as white space and are removed from both ends;
  // inner spaces stay.
  EXPECT_EQ(trim_unicode_space("\u3000\u2028 a b \t\u0085"), "a b");
  EXPECT_EQ(trim_unicode_space(" \u200b "), "\u200b") << "a zero-width space is no white space";
  EXPECT_EQ(trim_unicode_space("   "), "");
  // The emoji is four bytes but one scalar, so two scalars end right after it.
  EXPECT_EQ(first_scalars("a\U0001F600b", 2), "a\U0001F600");
  EXPECT_EQ(first_scalars("ab", 80), "ab");
  // The literal is split because a hex escape runs on through hex digits, and "\xfeabc" would read
  // a, b and c as part of the escape.
  EXPECT_EQ(first_scalars("\xff\xfe"
                          "abc",
                          3),
            "\xff\xfe"
            "a")
      << "a stray byte counts as one";
  // A lead byte whose sequence is cut off counts as one scalar on its own, so asking for one
  // scalar returns just that byte.
  EXPECT_EQ(first_scalars("\xe2\x82", 1), "\xe2") << "a cut-off sequence does not swallow the rest";
}

}  // namespace
}  // namespace kova
