// Terminal tabs without windows: the profile a new tab opens and its entry, the page address with
// percent encoding, terminal_start's sentences on a registry of its own (real shells where one
// starts), the second check that kills a shell whose tab was closed or started meanwhile, and
// whether a tab closes when a shell of it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/command_error.hpp"
#include "support/eventually.hpp"
#include "support/scoped.hpp"
#include "terminal/sessions.hpp"
#include "terminal/terminal_tabs_core.hpp"

namespace kova::terminal {
namespace {

using test::eventually;

using namespace std::chrono_literals;

// A channel that accepts every send and reports success under the fixed id 1. It gives
// start_tab_terminal a place to send a shell's output without any window.
class NullChannel : public fw::Channel {
 public:
  std::uint64_t id() const override { return 1; }
  bool send_bytes(fw::Bytes) override { return true; }
  bool send_json(const fw::Json&) override { return true; }
};

// The profiles cover the cases the tests reach. "{nameless}" has no name and "{no-line}" has no
// commandline. The startingDirectory of ssh:qor is null. A second entry reuses the id "{sh}", and
// the tests expect the first entry ("sh", /bin/sh) to be the one found.
fw::Json document() {
  return fw::Json::parse(R"({
    "defaultProfile": "{sh}",
    "profiles": [
      {"id": "{sh}", "name": "sh", "commandline": "/bin/sh", "startingDirectory": "/tmp"},
      {"id": "ssh:qor", "name": "ssh qor", "commandline": "ssh qor", "fixedTitle": true, "startingDirectory": null},
      {"id": "{nameless}", "commandline": "/bin/sh"},
      {"id": "{no-line}", "name": "broken"},
      {"id": "{sh}", "name": "second with that id", "commandline": "/bin/false"}
    ],
    "schemes": []
  })");
}

using test::error_of;

// Letters, digits and - _ . ~ pass through unchanged. Every other byte becomes % and two uppercase
// hex digits, one escape per byte, so a two-byte UTF-8 letter gives two escapes. A space becomes
// %20, not +, and NUL and 0xFF are escaped like any other byte.
TEST(PercentEncode, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"term-2", "term-2"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"{0caa0dad-35be-5f56-a8ff-afceeeaa6101}", "%7B0caa0dad-35be-5f56-a8ff-afceeeaa6101%7D"},
      {"ssh:qor", "ssh%3Aqor"},
      {"a b", "a%20b"},
      {"\xc3\xa9", "%C3%A9"},
      {"&=?#/%+", "%26%3D%3F%23%2F%25%2B"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  // The input is printed with a failure, so a broken row names itself.
  for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode_component(text), encoded) << text;
  // The profile id is percent-encoded inside the query, so "ssh:qor" becomes ssh%3Aqor.
  EXPECT_EQ(terminal_page_path("term-3", "ssh:qor"), "terminal.html?tab=term-3&profile=ssh%3Aqor");
}

// With no id asked for, the default comes from defaultProfile. A profile without a name is called
// "Terminal". Ids match case by case, so "{SH}" fails. A document without profiles, or whose
// profiles are not a list, gives "No such profile".
TEST(TerminalProfiles, ChoosingAndFinding) {
  const fw::Json doc = document();
  const TabProfile by_default = choose_tab_profile(doc, std::nullopt);
  EXPECT_EQ(by_default.id, "{sh}");
  EXPECT_EQ(by_default.name, "sh");
  EXPECT_FALSE(by_default.fixed_title);
  const TabProfile ssh = choose_tab_profile(doc, "ssh:qor");
  EXPECT_EQ(ssh.name, "ssh qor");
  EXPECT_TRUE(ssh.fixed_title);
  EXPECT_EQ(choose_tab_profile(doc, "{nameless}").name, "Terminal");
  EXPECT_EQ(error_of([&] { choose_tab_profile(doc, "{SH}"); }), "No such profile");  // exact case
  EXPECT_EQ(error_of([&] { choose_tab_profile(fw::Json::object(), std::nullopt); }), "No such profile");
  EXPECT_EQ(error_of([&] { choose_tab_profile(fw::Json{{"profiles", "x"}}, "{sh}"); }), "No such profile");

  // The entry takes both its title and base_title from the profile's name. title_pinned follows
  // fixed_title, as the term-5 line below shows for the default profile. A new entry has no
  // session, is not ready and is not an app.
  const TabEntry entry = terminal_tab_entry("term-4", ssh);
  EXPECT_EQ(entry.label, "term-4");
  EXPECT_EQ(entry.title, "ssh qor");
  EXPECT_EQ(entry.base_title, "ssh qor");
  EXPECT_EQ(entry.profile, "ssh:qor");
  EXPECT_TRUE(entry.title_pinned);
  EXPECT_TRUE(entry.fixed_title);
  EXPECT_FALSE(entry.session);
  EXPECT_FALSE(entry.ready);
  EXPECT_FALSE(entry.app);
  EXPECT_FALSE(terminal_tab_entry("term-5", by_default).title_pinned);

  // find_terminal_profile refuses a profile without a commandline and an unknown id. A null
  // startingDirectory comes back as no directory.
  const auto facts = find_terminal_profile(doc, "{sh}");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->command_line, "/bin/sh");
  EXPECT_EQ(facts->directory, "/tmp");
  EXPECT_EQ(facts->name, "sh");
  EXPECT_EQ(find_terminal_profile(doc, "ssh:qor")->directory, std::nullopt);
  EXPECT_EQ(find_terminal_profile(doc, "{nameless}")->name, "Terminal");
  EXPECT_FALSE(find_terminal_profile(doc, "{no-line}"));
  EXPECT_FALSE(find_terminal_profile(doc, "{gone}"));
}

// Each test gets three tabs: app-1 (a web tab), term-2 on "{sh}", and term-3 whose profile is
// missing from the document. The tests also expect a tab "main" that is not a terminal.
class TerminalStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_tab_registry(registry_);
    TabEntry web;
    web.label = "app-1";
    web.app = true;
    registry_.tabs.push_back(web);
    registry_.tabs.push_back(terminal_tab_entry("term-2", choose_tab_profile(doc_, "{sh}")));
    TabEntry stale = terminal_tab_entry("term-3", choose_tab_profile(doc_, "{sh}"));
    stale.profile = "{removed}";
    registry_.tabs.push_back(stale);
    // profiles reads doc_ at call time, so a test may edit doc_ before it starts a tab. start and
    // kill call the real functions, counting starts and recording killed ids.
    steps_.profiles = [this] { return doc_; };
    steps_.start = [this](StartRequest request) {
      ++starts_;
      return start_terminal(std::move(request));
    };
    steps_.kill = [this](std::uint64_t id) {
      killed_.push_back(id);
      kill_terminal(id);
    };
  }
  // Kills any shell a test started, so none outlives the test.
  void TearDown() override { kill_all_terminals(); }

  fw::Json start(const std::string& tab) {
    return start_tab_terminal(registry_, tab, 80, 24, std::make_shared<NullChannel>(), nullptr, steps_);
  }
  // Locks the registry while searching. It gives no session both for a missing tab and for a tab
  // that has none.
  std::optional<std::uint64_t> session_of(const std::string& label) {
    std::lock_guard lock(registry_.mutex);
    for (const TabEntry& t : registry_.tabs)
      if (t.label == label) return t.session;
    return std::nullopt;
  }

  fw::Json doc_ = document();
  TabRegistry registry_;
  StartSteps steps_;
  int starts_ = 0;
  std::vector<std::uint64_t> killed_;
};

// Each refusal comes before the start step: starts_ stays 0 and the stale tab gets no session.
TEST_F(TerminalStartTest, SentencesBeforeAnyShellStarts) {
  const std::pair<std::string, std::string> cases[] = {
      {"term-9", "No such tab"},
      {"main", "Not a terminal"},
      {"app-1", "Not a terminal"},
      {"term-3", "That profile is gone from Windows Terminal's settings"},
  };
  for (const auto& [tab, sentence] : cases) EXPECT_EQ(error_of([&] { start(tab); }), sentence) << tab;
  EXPECT_EQ(starts_, 0);
  EXPECT_FALSE(session_of("term-3"));
}

// The answer is the profile's name and id. The second start is refused with the first session kept
// and the start step called only once.
TEST_F(TerminalStartTest, StartsOnceAndRefusesASecondStart) {
  EXPECT_EQ(start("term-2"), (fw::Json{{"name", "sh"}, {"profile", "{sh}"}}));
  const auto session = session_of("term-2");
  ASSERT_TRUE(session);
  EXPECT_TRUE(terminal_pid(*session));
  EXPECT_EQ(error_of([&] { start("term-2"); }), "Already started");
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(session_of("term-2"), session);
}

// The failed spawn's sentence carries the command and the OS error, and the tab is left with no
// session.
TEST_F(TerminalStartTest, AStartErrorLeavesTheTabWithoutSession) {
  doc_["profiles"][0]["commandline"] = "no-such-shell-kova";
  EXPECT_EQ(error_of([&] { start("term-2"); }),
            "Couldn't start no-such-shell-kova: No such file or directory (os error 2)");
  EXPECT_FALSE(session_of("term-2"));
}

// start_tab_terminal checks the tab before starting and again after. between_checks runs once the
// shell exists. If by then the tab is gone or holds another session, the new shell is killed
// through steps_.kill and the start fails.
TEST_F(TerminalStartTest, ATabClosedOrStartedBetweenTheChecksKillsTheNewShell) {
  struct Case {
    std::string name;
    std::function<void(TabRegistry&)> meanwhile;
    std::optional<std::uint64_t> session_after;  // the tab's session afterwards (none: tab gone)
    bool tab_closes_on_exit;
  };
  const Case cases[] = {
      {"the tab was closed",
       [](TabRegistry& r) {
         std::lock_guard lock(r.mutex);
         std::erase_if(r.tabs, [](const TabEntry& t) { return t.label == "term-2"; });
       },
       std::nullopt, true},
      {"the tab was given a session",
       [](TabRegistry& r) {
         std::lock_guard lock(r.mutex);
         for (TabEntry& t : r.tabs)
           if (t.label == "term-2") t.session = 4242;
       },
       4242, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case, since the first case erases term-2 from the registry.
    SetUp();
    killed_.clear();
    std::optional<pid_t> shell;
    steps_.between_checks = [&] {
      // The shell runs when the tab changes under it.
      shell = terminal_pid(peek_next_session_id() - 1);
      c.meanwhile(registry_);
    };
    EXPECT_EQ(error_of([&] { start("term-2"); }), "Already started, or the tab is gone");
    ASSERT_EQ(killed_.size(), 1u);
    ASSERT_TRUE(shell);
    // The kill takes effect later, so the test polls until the killed session has no pid.
    EXPECT_TRUE(eventually([&] { return !terminal_pid(killed_[0]); }));
    EXPECT_EQ(session_of("term-2"), c.session_after);
    // The killed id closes the tab only when the tab is gone. A tab now holding 4242 stays open.
    EXPECT_EQ(exited_tab_closes(registry_, "term-2", killed_[0]), c.tab_closes_on_exit);
    // Cleared because the hook holds references to this iteration's locals.
    steps_.between_checks = nullptr;
  }
}

// A write or resize on a tab without a session does nothing, and on a missing or non-terminal tab
// it does not throw either.
TEST_F(TerminalStartTest, InputAndSizeWithoutASessionDoNothing) {
  // No session: nothing starts and nothing fails.
  write_tab_terminal(registry_, "term-2", "echo hi\n");
  resize_tab_terminal(registry_, "term-2", 10, 10);
  write_tab_terminal(registry_, "term-9", "echo hi\n");
  resize_tab_terminal(registry_, "main", 10, 10);
  EXPECT_FALSE(session_of("term-2"));
  // No shell was started.
  EXPECT_EQ(terminal_count(), 0u);
}

// The tab closes when its session matches the id, when the id is 0, or when the tab is already
// gone. It stays open when it holds a different session.
TEST(ExitedTab, ClosesUnlessItRunsAnotherSession) {
  TabRegistry registry;
  init_tab_registry(registry);
  TabEntry t;
  t.label = "term-2";
  t.profile = "{sh}";
  t.session = 5;
  registry.tabs.push_back(t);
  EXPECT_TRUE(exited_tab_closes(registry, "term-2", 5));
  EXPECT_FALSE(exited_tab_closes(registry, "term-2", 6));
  EXPECT_TRUE(exited_tab_closes(registry, "term-2", 0));  // ended before its id was stored
  EXPECT_TRUE(exited_tab_closes(registry, "term-7", 6));  // gone already: closing does nothing
}

}  // namespace
}  // namespace kova::terminal
