// The tunnel watchdog on connections to the fake wireproxy: a wireproxy killed from outside, a
// stop, a node that stops carrying the portal, and the count of failed probes in a row.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "build_config.hpp"
#include "tunnel/watchdog.hpp"
#include "unit/tunnel/connect_test_support.hpp"

namespace kova::test {
namespace {

// Kills the connection's wireproxy from outside and waits for the setup page.
void expect_setup_page_after_kill(RecordingHost& host, AppState& state, pid_t pid, std::chrono::milliseconds within) {
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(host.wait_for_navigations(2, within + 5s), (std::vector<std::string>{"portal", "setup"}));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, within);
  EXPECT_FALSE(state.tunnel.with([](std::optional<platform::ChildProcess>& slot) { return slot.has_value(); }));
}

TEST_F(ConnectFixture, AWireproxyKilledFromOutsideBringsTheSetupPageBackWithinATick) {
  Connector& connector = make({kNodeA});
  connector.connect(std::nullopt);
  expect_setup_page_after_kill(host_, state_, *slot_pid(), 500ms);
  EXPECT_TRUE(eventually([&] { return connector.watchdogs().watching() == 0; }));
  EXPECT_EQ(state_.current_node.get(), kNodeA);  // left as it was
}

// The one run at the program's own pace: ticks of one second.
TEST_F(ConnectFixture, AtRealTimeAKilledWireproxyIsNoticedWithinAboutASecond) {
  Connector& connector = make({kNodeA}, ConnectSettings{});
  connector.connect(std::nullopt);
  expect_setup_page_after_kill(host_, state_, *slot_pid(), 2500ms);
}

TEST_F(ConnectFixture, AStopEndsTheWatchdogWithoutNavigating) {
  Connector& connector = make({kNodeA});
  connector.connect(std::nullopt);
  ASSERT_EQ(connector.watchdogs().watching(), 1u);
  tunnel::stop_wireproxy(state_);
  // A watchdog counts as ended once its thread has done everything it was going to do.
  EXPECT_TRUE(eventually([&] { return connector.watchdogs().watching() == 0; }));
  EXPECT_EQ(host_.navigations(), std::vector<std::string>{"portal"});
}

// A stop that lands between the watchdog's look at the generation and its look into the slot:
// the slot is empty, but the watchdog ends without sending the setup page anywhere.
TEST_F(ConnectFixture, AStopLandingBetweenTheWatchdogsStepsSendsNoPageAnywhere) {
  std::atomic<bool> armed{false}, reached{false};
  ConnectSettings settings = fast();
  settings.watchdog.before_slot_look = [&] {
    if (armed.load()) reached = true;
  };
  Connector& connector = make({kNodeA}, settings);
  connector.connect(std::nullopt);
  const pid_t pid = *slot_pid();
  state_.tunnel.with([&](std::optional<platform::ChildProcess>& slot) {
    // A slow stop holds the slot while the watchdog passes its look at the generation and comes
    // to the slot.
    armed = true;
    EXPECT_TRUE(eventually([&] { return reached.load(); }));
    // The stop lands now and empties the slot before the watchdog gets to look into it.
    state_.generation.fetch_add(1);
    ::kill(pid, SIGKILL);
    slot->wait();
    slot.reset();
  });
  // Ended: its thread has done everything it was going to do.
  EXPECT_TRUE(eventually([&] { return connector.watchdogs().watching() == 0; }));
  EXPECT_EQ(host_.navigations(), std::vector<std::string>{"portal"});
}

TEST_F(ConnectFixture, TwoFailedProbesShowTheSwitchingNoticeAndMoveToAnotherNode) {
  const auto failing = dir_.path() / "failing-nodes";
  ScopedEnv fail_file("FAKE_WIREPROXY_FAIL_FILE", failing.string());
  Connector& connector = make({kNodeA, kNodeB});
  connector.connect(std::nullopt);
  ASSERT_EQ(state_.current_node.get(), kNodeA);

  std::ofstream(failing) << kNodeA << "\n";  // node A stops carrying the portal
  EXPECT_EQ(host_.wait_for_navigations(3), (std::vector<std::string>{"portal", "setup#switching", "portal"}));
  host_.join_jobs();
  EXPECT_EQ(state_.current_node.get(), kNodeB);
  // The reconnect tried the node it left last: B first, and B carried the portal.
  EXPECT_EQ(started_endpoints(), (std::vector<std::string>{kNodeA + ":51820", kNodeB + ":51820"}));
  EXPECT_EQ(prefs_.known_nodes(), (std::vector<std::string>{kNodeA, kNodeB}));
  EXPECT_EQ(running_wireproxies(), 1u);
  EXPECT_TRUE(eventually([&] { return connector.watchdogs().watching() == 1; }));
}

TEST_F(ConnectFixture, ASuccessfulProbeResetsTheCountOfFailures) {
  // Probes answer by script: fail, pass, fail, pass, fail, fail. Only the last two are in a row.
  const std::vector<bool> script{false, true, false, true, false, false};
  std::atomic<std::size_t> probes{0};
  ConnectSettings settings = fast();
  settings.watchdog.probe = [&](std::uint16_t) {
    const std::size_t n = probes++;
    return n < script.size() ? static_cast<bool>(script[n]) : true;
  };
  host_.run_jobs = false;
  Connector& connector = make({kNodeA}, settings);
  connector.connect(std::nullopt);

  EXPECT_EQ(host_.wait_for_navigations(2), (std::vector<std::string>{"portal", "setup#switching"}));
  EXPECT_EQ(probes.load(), script.size());
  // The switch starts right after the notice is sent: wait for it rather than race it.
  EXPECT_TRUE(eventually([&] { return host_.jobs_started() == 1; }));
  EXPECT_TRUE(eventually([&] { return connector.watchdogs().watching() == 0; }));
}

// The test knob scales the tick only with a number in (0, 1]; a release build never reads it.
// The probes go to the connection's own wireproxy only: with another program's socket on the
// port (wireproxy runs but no longer listens there) each probe fails without reaching it, and
// two of them switch to another node.
TEST(WatchdogProbes, GoToTheirOwnWireproxyOnly) {
  TempFolder dir("kova-watchdog");
  AppState state(free_port());
  state.wireproxy_port.store(free_port());
  const std::filesystem::path conf = dir.path() / "wireproxy.conf";
  std::ofstream(conf) << tunnel::wireproxy_config_text(parse_wireguard_config(sample_config()), "10.0.0.1:1",
                                                       state.wireproxy_port.load());
  {
    ScopedEnv mode("FAKE_WIREPROXY_MODE", "never-listen");
    state.tunnel.set(platform::ChildProcess::spawn({fake_wireproxy(), {"-c", conf.string()}, std::nullopt}));
  }
  Squatter squatter(dir.path(), state.wireproxy_port.load());

  WatchdogSettings settings;
  settings.tick = 10ms;
  settings.probe_every = 1;
  std::atomic<int> switches{0};
  Watchdogs watchdogs(state, settings,
                      {[](std::string_view, Guard) {}, [&](std::optional<std::string>) { ++switches; }});
  watchdogs.start(state.generation.load());
  EXPECT_TRUE(eventually([&] { return switches.load() == 1; }));
  EXPECT_EQ(squatter.connections(), 0u);
  tunnel::stop_wireproxy(state);
}

TEST(WatchdogSettings, TheTimeScaleTakesOnlyAFractionAndOnlyInABuildWithTests) {
  const struct {
    const char* text;
    long long tick_ms;
  } cases[] = {{nullptr, 1000}, {"0.05", 50},   {"1", 1000},    {"0.0001", 1}, {"2", 1000},
               {"0", 1000},     {"-0.5", 1000}, {"0.5x", 1000}, {"", 1000}};
  for (const auto& c : cases)
    EXPECT_EQ(watchdog_settings_with_scale(c.text).tick.count(), c.tick_ms) << (c.text ? c.text : "(none)");
  ::setenv("KOVA_TEST_TIME_SCALE", "0.05", 1);
  EXPECT_EQ(program_watchdog_settings().tick.count(), build::kTestSeams ? 50 : 1000);
  ::unsetenv("KOVA_TEST_TIME_SCALE");
}

}  // namespace
}  // namespace kova::test
