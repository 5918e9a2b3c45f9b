// The connect routine against the fake wireproxy: what a committed connect records, a stop that
// overtakes a connect at every point up to the portal, one connect at a time, and the node choice.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "unit/tunnel/connect_test_support.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

TEST_F(ConnectFixture, ACommittedConnectRecordsTheNodeTheHintsAndShowsThePortal) {
  ScopedEnv primary("KOVA_FAKE_PRIMARY_ADDRESS", "127.0.0.9");  // not among the candidates: no move
  Connector& connector = make({kNodeA});
  EXPECT_EQ(connector.get_node(), (NodeChoice{std::nullopt, std::nullopt}));
  const std::uint64_t before = state_.generation.load();
  // The hints are written once the portal is on its way, not before.
  std::optional<std::string> hint_at_portal = "unset";
  host_.on_portal = [&] { hint_at_portal = prefs_.primary_node(); };

  connector.connect(std::nullopt);
  EXPECT_EQ(hint_at_portal, std::nullopt);

  EXPECT_EQ(state_.generation.load(), before + 2);  // the stop, then the commit
  EXPECT_EQ(state_.current_node.get(), kNodeA);
  EXPECT_EQ(prefs_.primary_node(), "127.0.0.9");
  EXPECT_EQ(prefs_.known_nodes(), std::vector<std::string>{kNodeA});
  ASSERT_TRUE(slot_pid().has_value());
  EXPECT_TRUE(process_alive(*slot_pid()));
  EXPECT_EQ(host_.navigations(), std::vector<std::string>{"portal"});
  EXPECT_EQ(connector.watchdogs().watching(), 1u);
  EXPECT_EQ(to_json(connector.get_node()), json::parse(R"({"current":"127.0.0.2","preferred":null})"));

  // The next connect tries the stored primary first, and ends the first one's wireproxy.
  const pid_t first = *slot_pid();
  connector.connect(std::nullopt);
  EXPECT_EQ(started_endpoints().back(), "127.0.0.9:51820");
  EXPECT_EQ(state_.current_node.get(), "127.0.0.9");
  EXPECT_FALSE(process_alive(first));
  EXPECT_TRUE(eventually([&] { return connector.watchdogs().watching() == 1; }));
  EXPECT_EQ(portal_url("portal.kova.example"), "https://portal.kova.example/");
}

// wireproxy gone right before the primary-node query and another program on its port, ready to
// name a node of its choice: it is not asked, the connect ends naming it and stores nothing.
TEST_F(ConnectFixture, AnotherProgramOnThePortAtThePrimaryQueryIsNotAskedAndNothingIsStored) {
  ScopedEnv primary("KOVA_FAKE_PRIMARY_ADDRESS", "127.0.0.9");
  std::optional<Squatter> squatter;
  std::uint16_t port = 0;
  ConnectSettings settings = fast();
  settings.tunnel.before_primary_query = [&] {
    const auto starts = recorded(record_, "start ");
    ASSERT_EQ(starts.size(), 1u);
    port = static_cast<std::uint16_t>(std::stoi(starts[0].substr(starts[0].find(" port=") + 6)));
    ASSERT_NE(port, state_.socks_port);  // wireproxy's own, not the one the engine is given
    ASSERT_EQ(::kill(started_pids().front(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return nothing_listens(port); }));
    squatter.emplace(dir_.path(), port, "127.0.0.66");
  };
  Connector& connector = make({kNodeA}, settings);
  const std::string error = error_of([&] { connector.connect(std::nullopt); });
  ASSERT_TRUE(squatter.has_value());
  EXPECT_EQ(error, squatter->sentence(port));
  EXPECT_EQ(squatter->connections(), 0u);
  EXPECT_EQ(prefs_.primary_node(), std::nullopt);
  EXPECT_EQ(prefs_.known_nodes(), std::vector<std::string>{});
  EXPECT_EQ(state_.current_node.get(), std::nullopt);
  EXPECT_FALSE(slot_filled());
  EXPECT_EQ(running_wireproxies(), 0u);
  EXPECT_EQ(host_.navigations(), std::vector<std::string>{});
}

TEST_F(ConnectFixture, NothingStoredAnswersNoConfigAndLeavesTheRunningWireproxyAlone) {
  Connector& connector = make({kNodeA});
  connector.connect(std::nullopt);
  const pid_t running = *slot_pid();
  const std::uint64_t generation = state_.generation.load();

  host_.set_config(std::nullopt);
  EXPECT_EQ(error_of([&] { connector.connect(std::nullopt); }), "No WireGuard config.");
  EXPECT_EQ(slot_pid(), running);
  EXPECT_TRUE(process_alive(running));
  EXPECT_EQ(state_.generation.load(), generation);
}

TEST_F(ConnectFixture, AFailedTunnelConnectAnswersItsSentenceAndChangesNothing) {
  ScopedEnv failing("FAKE_WIREPROXY_FAIL_ENDPOINTS", kNodeA);
  ConnectSettings settings = fast();
  settings.tunnel.single_node_deadline = 300ms;
  settings.tunnel.timing.probe_retry = 50ms;
  Connector& connector = make({kNodeA}, settings);
  state_.current_node.set("10.0.0.1");

  const std::string error = error_of([&] { connector.connect(std::nullopt); });
  EXPECT_EQ(error.rfind("The WireGuard server doesn't answer (SOCKS connect failed (4))", 0), 0u) << error;
  EXPECT_EQ(state_.current_node.get(), "10.0.0.1");
  EXPECT_EQ(prefs_.read(), json::object());
  EXPECT_FALSE(slot_filled());
  EXPECT_EQ(running_wireproxies(), 0u);
  EXPECT_TRUE(host_.navigations().empty());
}

// A stop (forget_config, the menu's change item, exit) from another thread, at each point of
// the connect: the connect always ends "Stopped while connecting." and none of its wireproxy is
// left running, in the slot or outside it.
TEST_F(ConnectFixture, AStopThatOvertakesAConnectAlwaysWins) {
  enum class When { AfterItsOwnStop, DuringTunnelConnect, BeforeCommit, AfterCommit };
  for (const When when : {When::AfterItsOwnStop, When::DuringTunnelConnect, When::BeforeCommit, When::AfterCommit}) {
    SCOPED_TRACE(static_cast<int>(when));
    std::thread stopper;
    auto stop_from_another_thread = [&] {
      stopper = std::thread([this] { tunnel::stop_wireproxy(state_); });
      stopper.join();
    };
    ConnectSettings settings = fast();
    // Right after the connect stopped the old tunnel: that stop's generation is the connect's,
    // this one's is not.
    if (when == When::AfterItsOwnStop) settings.after_own_stop = stop_from_another_thread;
    if (when == When::BeforeCommit) settings.before_commit = stop_from_another_thread;
    if (when == When::AfterCommit) settings.after_commit = stop_from_another_thread;
    during_resolve_ = when == When::DuringTunnelConnect ? std::function<void()>(stop_from_another_thread) : nullptr;
    Connector& connector = make({kNodeA}, settings);
    state_.current_node.set("10.0.0.1");

    EXPECT_EQ(error_of([&] { connector.connect(std::nullopt); }), "Stopped while connecting.");
    EXPECT_FALSE(slot_filled());
    // A stop before the tunnel connect got going starts no wireproxy at all.
    const bool stopped_early = when == When::AfterItsOwnStop || when == When::DuringTunnelConnect;
    EXPECT_EQ(started_pids().empty(), stopped_early);
    EXPECT_EQ(running_wireproxies(), 0u);
    EXPECT_TRUE(host_.navigations().empty());
    EXPECT_TRUE(eventually([&] { return connector.watchdogs().watching() == 0; }));
    // A stopped connect is a failed one: the current node and the node hints stay as they were.
    EXPECT_EQ(state_.current_node.get(), "10.0.0.1");
    EXPECT_EQ(prefs_.read(), json::object());
    during_resolve_ = nullptr;
    connector_.reset();
  }
}

// A stop that has changed the generation but not yet taken the slot when the connect commits.
TEST_F(ConnectFixture, AStopHalfWayThroughWhenTheConnectCommitsStillWins) {
  std::thread stopper;
  std::atomic<bool> answered{false};
  ConnectSettings settings = fast();
  settings.before_commit = [&] {
    // The stop's first step lands now; its second (emptying the slot) comes once the connect
    // has committed and answered.
    state_.generation.fetch_add(1);
    stopper = std::thread([this, &answered] {
      EXPECT_TRUE(eventually([&] { return answered.load(); }));
      state_.tunnel.with([](std::optional<platform::ChildProcess>& slot) {
        if (slot) slot->kill(), slot->wait();
        slot.reset();
      });
    });
  };
  Connector& connector = make({kNodeA}, settings);
  EXPECT_EQ(error_of([&] { connector.connect(std::nullopt); }), "Stopped while connecting.");
  answered = true;
  stopper.join();
  EXPECT_EQ(running_wireproxies(), 0u);
  EXPECT_TRUE(host_.navigations().empty());
}

TEST_F(ConnectFixture, ConnectsRunOneAtATimeAndTheLaterOneEndsTheEarliersWireproxy) {
  std::atomic<int> inside{0}, most{0}, at_the_lock{0};
  ConnectSettings settings = fast();
  settings.before_lock = [&] { ++at_the_lock; };
  during_resolve_ = [&] {
    most = std::max(most.load(), ++inside);
    // The first connect stays inside until the other has come to the lock.
    EXPECT_TRUE(eventually([&] { return at_the_lock.load() == 2; }));
    --inside;
  };
  Connector& connector = make({kNodeA}, settings);
  std::thread other([&] { connector.connect(std::nullopt); });
  connector.connect(std::nullopt);
  other.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(started_pids().size(), 2u);
  EXPECT_EQ(running_wireproxies(), 1u);
  EXPECT_TRUE(process_alive(*slot_pid()));
  EXPECT_EQ(host_.wait_for_navigations(2), (std::vector<std::string>{"portal", "portal"}));
  EXPECT_TRUE(eventually([&] { return connector.watchdogs().watching() == 1; }));
}

// A connect asked for before a stop that gets the lock only after it (the exit's stop while a
// second connect waits behind one on a node that never answers) starts nothing; so does one that
// gets it once the program has begun to exit. One asked for after the stop goes on.
TEST_F(ConnectFixture, AConnectQueuedBeforeAStopOrAtTheExitStartsNothing) {
  std::atomic<int> at_the_lock{0}, resolves{0};
  ConnectSettings settings = fast();
  settings.before_lock = [&] { ++at_the_lock; };
  during_resolve_ = [&] {
    if (++resolves > 1) return;
    EXPECT_TRUE(eventually([&] { return at_the_lock.load() == 2; }));  // the second waits for the lock
    tunnel::stop_wireproxy(state_);
  };
  Connector& connector = make({kNodeA}, settings);
  std::string first_error;
  std::thread first([&] { first_error = error_of([&] { connector.connect(std::nullopt); }); });
  ASSERT_TRUE(eventually([&] { return resolves.load() == 1; }));
  EXPECT_EQ(error_of([&] { connector.connect(std::nullopt); }), "Stopped while connecting.");
  first.join();
  EXPECT_EQ(first_error, "Stopped while connecting.");
  EXPECT_EQ(resolves.load(), 1);
  EXPECT_TRUE(started_pids().empty());
  EXPECT_TRUE(host_.navigations().empty());

  host_.program_exiting = true;
  EXPECT_EQ(error_of([&] { connector.connect(std::nullopt); }), "Stopped while connecting.");
  EXPECT_EQ(resolves.load(), 1);
  EXPECT_TRUE(started_pids().empty());

  host_.program_exiting = false;
  connector.connect(std::nullopt);
  EXPECT_EQ(host_.navigations(), std::vector<std::string>{"portal"});
  EXPECT_EQ(state_.current_node.get(), kNodeA);
}

TEST_F(ConnectFixture, SetNodeValidatesStoresThePinAndReconnectsOnlyForAnotherNode) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string> primary;  // the stored primaryNode
    std::optional<std::string> current;  // the node in use
    std::string error;                   // empty: answered
    bool reconnects = false;
  };
  const std::string in_use = "10.0.0.1";
  const Case cases[] = {
      {"out of range", "10.0.0.300", {}, in_use, "Not an address"},
      {"host name", "portal.kova.example", {}, in_use, "Not an address"},
      {"with a port", "10.0.0.2:51820", {}, in_use, "Not an address"},
      {"the node in use", in_use, {}, in_use, ""},
      {"another node", "10.0.0.2", {}, in_use, "", true},
      {"no address, primary in use", {}, in_use, in_use, ""},
      {"no address, another primary", {}, "10.0.0.5", in_use, "", true},
      {"no address, no primary, nothing in use", {}, {}, {}, ""},
      {"an address, nothing in use", "10.0.0.2", {}, {}, "", true},
  };
  host_.run_jobs = false;
  Connector& connector = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs_.set_preferred_node("10.0.0.7");
    prefs_.set_primary_node(c.primary);
    state_.current_node.set(c.current);
    const int jobs = host_.jobs_started();
    if (!c.error.empty()) {
      EXPECT_EQ(error_of([&] { connector.set_node(c.address); }), c.error);
      EXPECT_EQ(prefs_.preferred_node(), "10.0.0.7");
    } else {
      EXPECT_EQ(connector.set_node(c.address), (NodeChoice{c.current, c.address}));
      EXPECT_EQ(prefs_.preferred_node(), c.address);
      EXPECT_EQ(prefs_.read().at("preferredNode"), c.address ? json(*c.address) : json(nullptr));
      EXPECT_EQ(connector.get_node(), (NodeChoice{c.current, c.address}));
    }
    EXPECT_EQ(host_.jobs_started() - jobs, c.reconnects ? 1 : 0);
  }
}

TEST_F(ConnectFixture, SetNodeReconnectsInTheBackgroundAndFallsBackToTheSetupPage) {
  Connector& connector = make();
  connector.connect(std::nullopt);
  ASSERT_EQ(state_.current_node.get(), kNodeA);

  EXPECT_EQ(to_json(connector.set_node(kNodeB)), json({{"current", kNodeA}, {"preferred", kNodeB}}));
  EXPECT_EQ(host_.wait_for_navigations(2), (std::vector<std::string>{"portal", "portal"}));
  host_.join_jobs();
  EXPECT_EQ(state_.current_node.get(), kNodeB);
  EXPECT_EQ(started_endpoints().back(), kNodeB + ":51820");

  // The pin removed while the config is gone: the reconnect fails and the setup page takes over.
  host_.set_config(std::nullopt);
  connector.set_node(std::nullopt);
  EXPECT_EQ(host_.wait_for_navigations(3).back(), "setup");
}

}  // namespace
}  // namespace kova::test
