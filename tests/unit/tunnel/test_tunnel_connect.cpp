// The tunnel connect: the Endpoint, the candidate nodes and their order, the primary-node answer,
// and whole connects against the fake wireproxy with a resolver of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/tunnel_connect.hpp"
#include "unit/tunnel/tunnel_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kova::CommandError;
using kova::test::error_of;
using kova::test::ScopedEnv;
using kova::test::TempDir;
namespace tunnel = kova::tunnel;
using Nodes = std::vector<std::string>;

// The host ends at the last colon, so "a:b:0" gives host "a:b"; brackets around the host are
// stripped, even doubled ones, and a leading plus on the port is accepted.
TEST(TunnelEndpoint, Split) {
  struct Case {
    std::string endpoint;
    std::string host;
    std::uint16_t port;
  };
  const Case good[] = {
      {"vpn.example.net:51820", "vpn.example.net", 51820},
      {"vpn.example.net:+51820", "vpn.example.net", 51820},
      {"[fd00::1]:51820", "fd00::1", 51820},
      {"[[fd00::1]]:1", "fd00::1", 1},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"a:b:0", "a:b", 0},
  };
  for (const auto& c : good) {
    const auto parts = tunnel::split_endpoint(c.endpoint);
    EXPECT_EQ(parts.host, c.host) << c.endpoint;
    EXPECT_EQ(parts.port, c.port) << c.endpoint;
  }
  // Refused: no colon, an empty port, a port above 65535, a port with a letter, a sign on its own
  // or a minus, a leading space, and a bracketed host without a port.
  for (const char* bad : {"vpn.example.net", "vpn.example.net:", "vpn.example.net:70000", "vpn.example.net:51a20",
                          "vpn.example.net:+", "vpn.example.net:-1", "vpn.example.net: 51820", "[fd00::1]"}) {
    EXPECT_EQ(error_of([&] { tunnel::split_endpoint(bad); }), std::string("Bad Endpoint: ") + bad);
  }
}

// Only IPv4 addresses are kept, each once and in the resolver's order; the first node leads even
// when the resolver didn't name it, but only when it is a bare IPv4 address. A failed resolution
// falls back on the known nodes, and with none of them it is an error even when a first node is
// given.
TEST(TunnelCandidates, Nodes) {
  struct Case {
    const char* name;
    tunnel::Resolution resolution;
    Nodes known;
    std::optional<std::string> first;
    Nodes want;
    std::string error{};
  };
  // A resolution with no addresses and an error text, as when there is no network.
  const tunnel::Resolution failed{{}, "Name or service not known"};
  const Case cases[] = {
      {"ipv4 once each, ipv6 dropped",
       {{"10.0.0.1", "fd00::1", "10.0.0.2", "10.0.0.1"}},
       {},
       {},
       {"10.0.0.1", "10.0.0.2"}},
      {"first node put first",
       {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
       {},
       "10.0.0.3",
       {"10.0.0.3", "10.0.0.1", "10.0.0.2"}},
      {"first node the resolver didn't name",
       {{"10.0.0.1", "10.0.0.2"}},
       {},
       "10.0.0.9",
       {"10.0.0.9", "10.0.0.1", "10.0.0.2"}},
      {"first node that is a name is ignored", {{"10.0.0.1"}}, {}, "node.example", {"10.0.0.1"}},
      {"first node with a port is ignored", {{"10.0.0.1"}}, {}, "10.0.0.2:51820", {"10.0.0.1"}},
      {"no network: the known nodes", failed, {"10.0.0.7", "10.0.0.8"}, {}, {"10.0.0.7", "10.0.0.8"}},
      {"no network, known nodes and a first node",
       failed,
       {"10.0.0.7", "10.0.0.8"},
       "10.0.0.8",
       {"10.0.0.8", "10.0.0.7"}},
      {"no network, no known nodes", failed, {}, {}, {}, "Can't resolve vpn.example.net: Name or service not known"},
      {"no network, no known nodes, a first node",
       failed,
       {},
       "10.0.0.1",
       {},
       "Can't resolve vpn.example.net: Name or service not known"},
      {"ipv6 only", {{"fd00::1"}}, {}, {}, {}, "vpn.example.net has no IPv4 address"},
      {"ipv6 only with a first node", {{"fd00::1"}}, {}, "10.0.0.1", {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes got;
    // error_of gives the thrown message, so the succeeding cases expect the empty default error.
    EXPECT_EQ(error_of([&] { got = tunnel::candidate_nodes("vpn.example.net", c.resolution, c.known, c.first); }),
              c.error);
    EXPECT_EQ(got, c.want);
  }
}

// Each node gets ":port" appended in its given order; the avoided node is matched as a whole
// address and moved to the end.
TEST(TunnelCandidates, EndpointsWithTheAvoidedNodeLast) {
  const Nodes nodes{"10.0.0.1", "10.0.0.10", "10.0.0.2"};
  EXPECT_EQ(tunnel::candidate_endpoints(nodes, 51820, std::nullopt),
            (Nodes{"10.0.0.1:51820", "10.0.0.10:51820", "10.0.0.2:51820"}));
  // "10.0.0.1" must not take "10.0.0.10" with it.
  EXPECT_EQ(tunnel::candidate_endpoints(nodes, 51820, "10.0.0.1"),
            (Nodes{"10.0.0.10:51820", "10.0.0.2:51820", "10.0.0.1:51820"}));
  // An avoided node that isn't among the nodes changes nothing.
  EXPECT_EQ(tunnel::candidate_endpoints(nodes, 1, "10.9.9.9"), (Nodes{"10.0.0.1:1", "10.0.0.10:1", "10.0.0.2:1"}));

  // Both halves keep the input order; the prefix includes the colon, so "ab:1" falls into the
  // second half.
  const auto [with, without] = tunnel::partition_by_prefix({"a:1", "b:1", "a:2", "ab:1"}, "a:");
  EXPECT_EQ(with, (Nodes{"a:1", "a:2"}));
  EXPECT_EQ(without, (Nodes{"b:1", "ab:1"}));
}

TEST(TunnelPrimary, TheQueryAndItsAnswer) {
  EXPECT_EQ(tunnel::primary_request("portal.example"),
            "GET /__kova/primary HTTP/1.1\r\nHost: portal.example\r\nAccept: application/json\r\n"
            "Connection: close\r\n\r\n");
  // A 200 status line with a blank line after the headers; each case below adds or breaks one
  // thing.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  // Only a body holding a JSON object whose "address" is a string with a bare IPv4 address counts.
  // A status of 2000, or "200" found only in a header, is not a 200; a chunked body, a missing
  // blank line and a byte that isn't valid UTF-8 all give no answer.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {ok + "{\"address\":\"10.0.0.2\"}", "10.0.0.2"},
      {ok + "  \n{\"zone\":1, \"address\":\"10.0.0.2\"}\r\n ", "10.0.0.2"},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"address\":\"10.0.0.2\"}", std::nullopt},
      {"HTTP/1.1 2000 OK\r\n\r\n{\"address\":\"10.0.0.2\"}", std::nullopt},
      {"HTTP/1.1 302 Found\r\nX: 200 \r\n\r\n{\"address\":\"10.0.0.2\"}", std::nullopt},
      {ok + "<html>hello</html>", std::nullopt},
      {ok + "{\"address\":\"node.example\"}", std::nullopt},
      {ok + "{\"address\":\"10.0.0.2:51820\"}", std::nullopt},
      {ok + "{\"address\":167772162}", std::nullopt},
      {ok + "[\"10.0.0.2\"]", std::nullopt},
      {ok + "{}", std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n16\r\n{\"address\":\"10.0.0.2\"}\r\n0\r\n\r\n",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\n{\"address\":\"10.0.0.2\"}", std::nullopt},
      {ok + "{\"address\":\"10.0.0.2\",\"x\":\"\xff\"}", std::nullopt},
  };
  for (const auto& [answer, primary] : cases) EXPECT_EQ(tunnel::primary_from_answer(answer), primary) << answer;
}

TEST(TunnelResolver, SystemResolver) {
  EXPECT_EQ(tunnel::resolve_with_system("127.0.0.1", 51820).addresses, Nodes{"127.0.0.1"});
  const auto v6 = tunnel::resolve_with_system("::1", 51820);
  EXPECT_EQ(v6.addresses, Nodes{"::1"});
  EXPECT_FALSE(v6.error);
  const auto none = tunnel::resolve_with_system("no-such-host.invalid", 51820);
  EXPECT_TRUE(none.error);
  EXPECT_FALSE(none.error.value_or("").empty());
}

// ---- Whole connects against the fake ------------------------------------------------------------

class TunnelConnect : public ::testing::Test {
 protected:
  // record_env_ is built from record(), which needs dir_; dir_ is declared first, so it already
  // exists when the fake's record path is set.
  TunnelConnect() : record_env_("FAKE_WIREPROXY_RECORD", record().string()) {
    request_.config_text = kova::test::sample_config("vpn.example.net:51820");
    request_.wireproxy = kova::test::fake_wireproxy();
    request_.data_folder = dir_.path() / "data";
    request_.socks_port = kova::test::free_port();
    // The stub logs each host:port it is asked for and returns resolution_ as it is at the time of
    // the call, so a test may change resolution_ after construction.
    environment_.resolve = [this](const std::string& host, std::uint16_t port) {
      resolved_.push_back(host + ":" + std::to_string(port));
      return resolution_;
    };
    environment_.portal_domain = "portal.kova.test";
    environment_.clock = &clock_;
    // From the deadline test: one endpoint alone gets single_node_deadline, while several
    // endpoints get node_deadline each.
    environment_.node_deadline = 2s;
    environment_.single_node_deadline = 4s;
    environment_.timing.ready_limit = 60s;  // a slow start of the fake (sanitizers, load) is no failure here
  }

  fs::path record() const { return dir_.path() / "record.txt"; }

  // The endpoints wireproxy was started on, in order.
  Nodes started() const {
    Nodes endpoints;
    // Each "start endpoint=" line holds the endpoint up to the first space, followed by other
    // fields such as the pid.
    for (const auto& line : kova::test::recorded(record(), "start endpoint="))
      endpoints.push_back(line.substr(0, line.find(' ')));
    return endpoints;
  }

  // With a null connection no recorded wireproxy may still answer kill(pid, 0); otherwise only the
  // one the connection holds may.
  void expect_only_running(const tunnel::TunnelConnection* connection) {
    for (const auto& line : kova::test::recorded(record(), "start ")) {
      const pid_t pid = std::stoi(line.substr(line.find("pid=") + 4));
      const bool alive = ::kill(pid, 0) == 0;
      EXPECT_EQ(alive, connection && pid == connection->wireproxy.pid()) << line;
    }
  }

  tunnel::TunnelConnection connect() { return tunnel::connect_tunnel(request_, environment_); }

  TempDir dir_;
  ScopedEnv record_env_;
  ScopedEnv domain_env_{"KOVA_FAKE_DOMAIN", "portal.kova.test"};
  kova::test::SkippingClock clock_;
  tunnel::TunnelRequest request_;
  tunnel::TunnelEnvironment environment_;
  tunnel::Resolution resolution_{{"10.0.0.1", "10.0.0.2", "10.0.0.3"}};
  Nodes resolved_;
};

// The one connect on the real clock.
TEST_F(TunnelConnect, OneCandidateOnTheRealClock) {
  // Here the connect waits for real, unlike every other test in the fixture.
  environment_.clock = &tunnel::real_clock();
  resolution_ = {{"10.0.0.1"}};
  auto connection = connect();
  EXPECT_EQ(resolved_, Nodes{"vpn.example.net:51820"});
  EXPECT_EQ(connection.node, "10.0.0.1");
  EXPECT_EQ(connection.nodes, Nodes{"10.0.0.1"});
  EXPECT_EQ(connection.primary, std::nullopt);  // the fake refuses port 80 unless told otherwise
  EXPECT_TRUE(connection.wireproxy.running());
  // Both the connect to port 443 and the one to port 80 reach the fake, and only 80 is refused.
  EXPECT_EQ(kova::test::recorded(record(), "connect "), (Nodes{"portal.kova.test:443", "portal.kova.test:80"}));
  // symlink_status also catches a dangling link, so no wireproxy.conf of any kind is left in the
  // data folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(request_.data_folder / "wireproxy.conf")));
}

// The portal's server as the second [Peer]: its Endpoint gives the nodes, and the tunnel to it
// carries the portal (the fake knows only that server's key, as the node does).
TEST_F(TunnelConnect, TheNodesComeFromThePeerThePortalIsRoutedTo) {
  const std::string portal_key = "a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU=";
  ScopedEnv server("FAKE_WIREPROXY_SERVER_KEY", portal_key);
  request_.config_text =
      "[Interface]\nPrivateKey = a227OGR2MBZ7TAZygRLpyXCcz4L3NSMzNxZsrOIdrbE=\nAddress = 10.8.0.2/32\n"
      "[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint = other.example:51820\n"
      "AllowedIPs = 192.168.77.0/24\n"
      "[Peer]\nPublicKey = " +
      portal_key + "\nEndpoint = vpn.example.net:51821\nAllowedIPs = 172.29.0.0/16\n";
  request_.preferred_node = "10.0.0.1";  // no primary-node query
  resolution_ = {{"10.0.0.1"}};
  auto connection = connect();
  // Only the second peer's endpoint is resolved, with its own port 51821, which the start then
  // uses.
  EXPECT_EQ(resolved_, Nodes{"vpn.example.net:51821"});
  EXPECT_EQ(started(), Nodes{"10.0.0.1:51821"});
  EXPECT_EQ(connection.node, "10.0.0.1");
  expect_only_running(&connection);
}

TEST_F(TunnelConnect, TheAvoidedNodeIsTriedLast) {
  ScopedEnv failing("FAKE_WIREPROXY_FAIL_ENDPOINTS", "10.0.0.2,10.0.0.3");
  request_.avoided_node = "10.0.0.1";
  request_.preferred_node = "10.0.0.9";  // no primary-node query
  auto connection = connect();
  EXPECT_EQ(started(), (Nodes{"10.0.0.2:51820", "10.0.0.3:51820", "10.0.0.1:51820"}));
  EXPECT_EQ(connection.node, "10.0.0.1");
  // The nodes keep the resolver's order: only the start order puts the avoided node last.
  EXPECT_EQ(connection.nodes, (Nodes{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  expect_only_running(&connection);
}

TEST_F(TunnelConnect, TheFirstNodeLeadsAndNoQueryWhenANodeIsPinned) {
  // The primary address is set but never asked for, because a node is pinned.
  ScopedEnv primary("KOVA_FAKE_PRIMARY_ADDRESS", "10.0.0.2");
  request_.first_node = "10.0.0.7";
  request_.preferred_node = "10.0.0.7";
  auto connection = connect();
  EXPECT_EQ(started(), Nodes{"10.0.0.7:51820"});
  EXPECT_EQ(connection.node, "10.0.0.7");
  // The first node is put ahead of the three resolved ones.
  EXPECT_EQ(connection.nodes, (Nodes{"10.0.0.7", "10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(connection.primary, std::nullopt);
  EXPECT_EQ(kova::test::recorded(record(), "connect "), Nodes{"portal.kova.test:443"});
}

TEST_F(TunnelConnect, MovesToThePrimaryNode) {
  ScopedEnv primary("KOVA_FAKE_PRIMARY_ADDRESS", "10.0.0.2");
  auto connection = connect();
  EXPECT_EQ(started(), (Nodes{"10.0.0.1:51820", "10.0.0.2:51820"}));
  EXPECT_EQ(connection.node, "10.0.0.2");
  EXPECT_EQ(connection.primary, "10.0.0.2");
  EXPECT_EQ(connection.nodes, (Nodes{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  // The query went through the tunnel byte for byte.
  EXPECT_EQ(kova::test::recorded(record(), "request "),
            Nodes{"GET /__kova/primary HTTP/1.1\\r\\nHost: portal.kova.test\\r\\nAccept: application/json\\r\\n"
                  "Connection: close\\r\\n\\r\\n"});
  expect_only_running(&connection);
}

TEST_F(TunnelConnect, FallsBackWhenThePrimaryFails) {
  ScopedEnv primary("KOVA_FAKE_PRIMARY_ADDRESS", "10.0.0.2");
  ScopedEnv failing("FAKE_WIREPROXY_FAIL_ENDPOINTS", "10.0.0.2");
  auto connection = connect();
  EXPECT_EQ(started(), (Nodes{"10.0.0.1:51820", "10.0.0.2:51820", "10.0.0.1:51820"}));
  EXPECT_EQ(connection.node, "10.0.0.1");
  EXPECT_EQ(connection.primary, "10.0.0.2");
  expect_only_running(&connection);
}

TEST_F(TunnelConnect, StaysWhenThePrimaryIsAvoidedConnectedOrNoCandidate) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"10.0.0.2", "10.0.0.2"},     // the node a switch leaves
      {std::nullopt, "10.0.0.1"},   // the node already connected
      {std::nullopt, "10.0.0.99"},  // not among the candidates
  };
  // Each case is one of the three reasons to stay: the primary is the avoided node, the node
  // already connected, or not a candidate at all.
  for (const auto& [avoided, primary_node] : cases) {
    SCOPED_TRACE(primary_node);
    // Removing the record lets started() count this case's starts only.
    fs::remove(record());
    ScopedEnv primary("KOVA_FAKE_PRIMARY_ADDRESS", primary_node);
    request_.avoided_node = avoided;
    auto connection = connect();
    EXPECT_EQ(started(), Nodes{"10.0.0.1:51820"});
    EXPECT_EQ(connection.node, "10.0.0.1");
    EXPECT_EQ(connection.primary, primary_node);
  }
}

TEST_F(TunnelConnect, EveryCandidateFails) {
  ScopedEnv failing("FAKE_WIREPROXY_FAIL_ENDPOINTS", "10.0.0.1,10.0.0.2,10.0.0.3");
  // The message carries the SOCKS error of the last failed endpoint.
  EXPECT_EQ(error_of([&] { connect(); }),
            "The WireGuard server doesn't answer (SOCKS connect failed (4)). Check your internet connection, or the "
            "config.");
  EXPECT_EQ(started().size(), 3u);
  expect_only_running(nullptr);
}

// Only the pauses between probes are counted: one endpoint alone may probe up to 6 s, two
// endpoints 1 s each.
TEST_F(TunnelConnect, DeadlineDependsOnTheNumberOfEndpoints) {
  ScopedEnv failing("FAKE_WIREPROXY_FAIL_ENDPOINTS", "10.0.0.1,10.0.0.2");
  environment_.single_node_deadline = 6s;
  environment_.node_deadline = 1s;
  const auto probe_pauses = [&] { return clock_.slept(environment_.timing.probe_retry); };
  resolution_ = {{"10.0.0.1"}};
  EXPECT_NE(error_of([&] { connect(); }), "");
  const auto single = probe_pauses();
  EXPECT_GE(single, 5s);
  EXPECT_LE(single, 6s);

  resolution_ = {{"10.0.0.1", "10.0.0.2"}};
  EXPECT_NE(error_of([&] { connect(); }), "");
  const auto pair = probe_pauses() - single;  // two times 1 s
  EXPECT_GE(pair, 1s);
  EXPECT_LE(pair, 2s);
  // The record is not cleared between the two connects, so this is 1 start from the first and 2
  // from the second.
  EXPECT_EQ(started().size(), 3u);
}

// None of these may start wireproxy, and neither a missing port nor a config without a PrivateKey
// reaches the resolver.
TEST_F(TunnelConnect, RefusalsBeforeAnyStart) {
  request_.config_text = kova::test::sample_config("vpn.example.net");
  EXPECT_EQ(error_of([&] { connect(); }), "Bad Endpoint: vpn.example.net");
  request_.config_text = kova::test::sample_config("[fd00::1]:51820");
  resolution_ = {{"fd00::1"}};
  EXPECT_EQ(error_of([&] { connect(); }), "fd00::1 has no IPv4 address");
  // Only the IPv6 case reaches the resolver, with the brackets already stripped from the host.
  EXPECT_EQ(resolved_, Nodes{"fd00::1:51820"});
  request_.config_text = "[Interface]\n";
  EXPECT_EQ(error_of([&] { connect(); }), "The config has no PrivateKey.");
  // No record file at all means the fake never started.
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
