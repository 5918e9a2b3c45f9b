// wireproxy's configuration, its log tail, and its start against the fake wireproxy: readiness,
// the tunnel probe, each way a start fails, and the life of the file that holds the private key.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/loopback.hpp"
#include "core/relay.hpp"
#include "core/states.hpp"
#include "support/eventually.hpp"
#include "support/privileges.hpp"
#include "tunnel/port_check.hpp"
#include "tunnel/wireguard_config.hpp"
#include "tunnel/wireproxy.hpp"
#include "unit/tunnel/tunnel_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kova::CommandError;
using kova::test::ScopedEnv;
using kova::test::TempDir;
namespace tunnel = kova::tunnel;

std::string conf_text(const std::string& text, std::string_view endpoint = "10.1.0.5:51820") {
  return tunnel::wireproxy_config_text(kova::parse_wireguard_config(text), endpoint, 40123);
}

std::string line_starting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "(no " + prefix + "line)";
}

TEST(WireproxyConfig, WholeFileWithTheDefaults) {
  EXPECT_EQ(conf_text(kova::test::sample_config()),
            "[Interface]\n"
            "PrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\n"
            "Address = 10.8.0.2/32\n"
            "DNS = 172.29.0.16\n"
            "\n"
            "[Peer]\n"
            "PublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\n"
            "Endpoint = 10.1.0.5:51820\n"
            "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32\n"
            "PersistentKeepalive = 25\n"
            "\n"
            "[Socks5]\n"
            "BindAddress = 127.0.0.1:40123\n");
}

// An interface with the test's keys and these lines, and one peer.
std::string config_with(const std::string& interface_lines) {
  return "[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\n" + interface_lines +
         "\n[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint = h:1\n";
}

// wireproxy takes IP addresses only on its DNS line, and an empty one would send the portal's
// name to the system's resolver, outside the tunnel.
TEST(WireproxyConfig, DnsAndRoutes) {
  struct Case {
    std::string dns_line;  // as the user wrote it; empty: no DNS key
    std::string want_dns;
    std::string want_routes;
  };
  const Case cases[] = {
      {"", "DNS = 172.29.0.16", "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32"},
      {"DNS = 10.0.0.1,10.0.0.2", "DNS = 10.0.0.1, 10.0.0.2",
       "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32, 10.0.0.1/32, 10.0.0.2/32"},
      {"DNS = 172.29.0.16", "DNS = 172.29.0.16", "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32"},
      {"DNS = fd00::1, 10.0.0.1", "DNS = fd00::1, 10.0.0.1",
       "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32, fd00::1/128, 10.0.0.1/32"},
      {"DNS = dns.example, 10.0.0.1, 10.0.0.1", "DNS = 10.0.0.1, 10.0.0.1",
       "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32, 10.0.0.1/32"},
      {"DNS = corp.example", "DNS = 172.29.0.16", "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32"},
      {"DNS = , ,", "DNS = 172.29.0.16", "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32"},
      {"DNS =", "DNS = 172.29.0.16", "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32"},
      {"DNS = 010.0.0.1", "DNS = 172.29.0.16", "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32"},
      {"DNS = fd00::53", "DNS = fd00::53", "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32, fd00::53/128"},
      {"DNS = 10.0.0.1, fd00::53, fd00::53", "DNS = 10.0.0.1, fd00::53, fd00::53",
       "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32, 10.0.0.1/32, fd00::53/128"},
      {"DNS = fd00::zz, 10.0.0.256", "DNS = 172.29.0.16", "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns_line);
    const std::string text = conf_text(config_with("Address = 10.8.0.2/32\n" + c.dns_line));
    EXPECT_EQ(line_starting(text, "DNS ="), c.want_dns);
    EXPECT_EQ(line_starting(text, "AllowedIPs ="), c.want_routes);
  }
}

// The peer wg-quick would send the portal to is written, with the routes and the node's endpoint;
// the catch-all first peer, which the longer prefix outranks, is not.
TEST(WireproxyConfig, OptionalKeysPeersAndWhatIsNeverWritten) {
  const std::string text = conf_text(
      "[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\nAddress = 10.8.0.2/32, fd00::2/128\nMTU "
      "= 1380\nListenPort = 5000\n"
      "[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nPresharedKey = "
      "a292YSB0ZXN0IHByZXNoYXJlZCBrZXkgMzIgYnl0ZXM=\nEndpoint = a.example:51820\nAllowedIPs = 0.0.0.0/0\n"
      "PersistentKeepalive = 5\n"
      "[Peer]\nPublicKey = a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU=\nEndpoint = b.example:51820\nAllowedIPs = "
      "172.29.0.0/16\n");
  EXPECT_EQ(text,
            "[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\nAddress = 10.8.0.2/32, "
            "fd00::2/128\nDNS = 172.29.0.16\nMTU = 1380\n"
            "\n[Peer]\nPublicKey = a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU=\nEndpoint = 10.1.0.5:51820\n"
            "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32\nPersistentKeepalive = 25\n"
            "\n[Socks5]\nBindAddress = 127.0.0.1:40123\n");
  // The first peer's PresharedKey goes with it when it is the portal's.
  EXPECT_NE(conf_text("[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\nAddress = 10.8.0.2/32\n"
                      "[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nPresharedKey = "
                      "a292YSB0ZXN0IHByZXNoYXJlZCBrZXkgMzIgYnl0ZXM=\nEndpoint = a.example:51820\n")
                .find("PresharedKey = a292YSB0ZXN0IHByZXNoYXJlZCBrZXkgMzIgYnl0ZXM=\nEndpoint = 10.1.0.5:51820\n"),
            std::string::npos);
}

// The peers written and what each gets: every route goes to the peer wg-quick would send its
// address to (the longest prefix; of equal ones the later peer; a peer without AllowedIPs gets
// nothing), to the node's peer when no peer would, and only there. The node's peer, the portal's
// (172.29.0.11), gets the candidate endpoint; another keeps its own. No peer is written without
// AllowedIPs (wireproxy would give it every address) and no route twice.
TEST(WireproxyConfig, EachRouteGoesToThePeerWgQuickWouldSendItTo) {
  const std::map<char, std::string> keys{{'A', "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE="},
                                         {'B', "a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU="},
                                         {'C', "a292YSB0ZXN0IHRoaXJkIHB1YmxpYyBrZXkgMzIgYnk="}};
  struct Peer {
    char key;
    std::optional<std::string> allowed;  // the user's AllowedIPs; none: no such line
  };
  struct Written {
    char key;
    std::string endpoint;
    std::string routes;
  };
  struct Case {
    const char* name;
    std::string dns;  // the DNS line's value; empty: none
    std::vector<Peer> peers;
    std::vector<Written> want;
  };
  const std::string node = "10.1.0.5:51820";
  const std::string both = "172.29.0.11/32, 172.29.0.16/32";
  const Case cases[] = {
      {"one peer without AllowedIPs", "", {{'A', std::nullopt}}, {{'A', node, both}}},
      {"the portal's server second", "", {{'A', "192.168.77.0/24"}, {'B', "172.29.0.0/16"}}, {{'B', node, both}}},
      {"the portal's server first", "", {{'A', "172.29.0.0/16"}, {'B', "192.168.77.0/24"}}, {{'A', node, both}}},
      {"a catch-all first, the portal's range second",
       "",
       {{'A', "0.0.0.0/0, ::/0"}, {'B', "172.29.0.0/16"}},
       {{'B', node, both}}},
      {"the portal's range first, a catch-all second",
       "",
       {{'A', "172.29.0.0/16"}, {'B', "0.0.0.0/0, ::/0"}},
       {{'A', node, both}}},
      {"two catch-alls: the later", "", {{'A', "0.0.0.0/0"}, {'B', "0.0.0.0/0"}}, {{'B', node, both}}},
      {"a peer without AllowedIPs first gets nothing",
       "",
       {{'A', std::nullopt}, {'B', "172.29.0.0/16"}},
       {{'B', node, both}}},
      {"a peer without AllowedIPs last is left out",
       "",
       {{'A', "172.29.0.0/16"}, {'B', std::nullopt}},
       {{'A', node, both}}},
      {"no peer holds the routes: the first", "", {{'A', "10.0.0.0/8"}, {'B', "192.168.0.0/16"}}, {{'A', node, both}}},
      {"a host route outranks the range",
       "",
       {{'A', "172.29.0.11"}, {'B', "172.29.0.0/16"}},
       {{'A', node, "172.29.0.11/32"}, {'B', "b.example:51820", "172.29.0.16/32"}}},
      {"the DNS server behind another peer",
       "10.9.0.53, fd00::53",
       {{'A', "172.29.0.0/16"}, {'B', "10.9.0.0/16"}, {'C', "fd00::/64"}},
       {{'A', node, both}, {'B', "b.example:51820", "10.9.0.53/32"}, {'C', "c.example:51820", "fd00::53/128"}}},
      {"a DNS server outside every range goes through the node's peer",
       "1.1.1.1",
       {{'A', "192.168.77.0/24"}, {'B', "172.29.0.0/16"}},
       {{'B', node, both + ", 1.1.1.1/32"}}},
      {"unreadable items are passed over",
       "",
       {{'A', "172.29.0.0/33, portal, 172.29.0.0/x"}, {'B', "0.0.0.0/0"}},
       {{'B', node, both}}},
      {"one key in two sections is one peer: its first",
       "",
       {{'A', "192.168.77.0/24"}, {'B', "10.0.0.0/8"}, {'A', "172.29.0.0/16"}},
       {{'A', node, both}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text =
        "[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\nAddress = 10.8.0.2/32\n";
    if (!c.dns.empty()) text += "DNS = " + c.dns + "\n";
    for (const Peer& peer : c.peers) {
      text += "[Peer]\nPublicKey = " + keys.at(peer.key) +
              "\nEndpoint = " + std::string(1, static_cast<char>(peer.key - 'A' + 'a')) + ".example:51820\n";
      if (peer.allowed) text += "AllowedIPs = " + *peer.allowed + "\n";
    }
    std::string want;
    for (const Written& peer : c.want) {
      want += "\n[Peer]\nPublicKey = " + keys.at(peer.key) + "\nEndpoint = " + peer.endpoint +
              "\nAllowedIPs = " + peer.routes + "\nPersistentKeepalive = 25\n";
    }
    const std::string written = conf_text(text, node);
    const std::size_t from = written.find("\n[Peer]"), to = written.find("\n[Socks5]");
    EXPECT_EQ(written.substr(from, to - from), want);
  }
}

// Every address goes in as its host address: wireproxy wants a prefix length on each, and some
// versions of it refuse any but /32 and /128. The MTU goes in as a decimal number: wireproxy
// reads one with a leading 0 as octal.
TEST(WireproxyConfig, HostAddressesAndADecimalMtu) {
  const std::pair<std::string, std::string> cases[] = {
      {"Address = 10.66.0.2", "Address = 10.66.0.2/32"},
      {"Address = fd00::2", "Address = fd00::2/128"},
      {"Address = 10.66.0.2/24", "Address = 10.66.0.2/32"},
      {"Address = fd00::2/64", "Address = fd00::2/128"},
      {"Address = 10.66.0.2/24,fd00::2", "Address = 10.66.0.2/32, fd00::2/128"},
      {"Address = 10.66.0.2/32, fd00::2/128", "Address = 10.66.0.2/32, fd00::2/128"},
      {"Address = 10.66.0.2 ,\t fd00::2/64, ,", "Address = 10.66.0.2/32, fd00::2/128"},
      {"Address = 10.66.0.2 /16, ::ffff:10.66.0.3/96", "Address = 10.66.0.2/32, ::ffff:10.66.0.3/128"},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line_starting(conf_text(config_with(line)), "Address ="), want);
  }
  for (const auto& [mtu, want] :
       {std::pair<std::string, std::string>{"1420", "MTU = 1420"}, {"01280", "MTU = 1280"}, {"0068", "MTU = 68"}}) {
    SCOPED_TRACE(mtu);
    EXPECT_EQ(line_starting(conf_text(config_with("Address = 10.66.0.2/32\nMTU = " + mtu)), "MTU ="), want);
  }
}

// A value that would write lines of its own into the file is refused: by the parser for the
// user's values (a key with one is no key), here for the endpoint.
TEST(WireproxyConfig, ValuesWithControlCharactersAreRefused) {
  struct Case {
    std::string config;
    std::string endpoint;
    std::string error;
  };
  const Case cases[] = {
      {"[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\rAllowedIPs = 0.0.0.0/0\nAddress = "
       "a\n[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint = h:1\n",
       "10.1.0.5:1", "The config's PrivateKey isn't a WireGuard key."},
      {config_with("Address = 10.0.0.2/32\nDNS = 1.1.1.1, x\x1by"), "10.1.0.5:1",
       "The config's DNS holds a control character."},
      {config_with("Address = 10.0.0.2/32\x0b"
                   "10.0.0.3/32"),
       "10.1.0.5:1", "The config's Address holds a control character."},
      {"[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\nAddress = a\n[Peer]\nPublicKey = "
       "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nPresharedKey = "
       "a292YSB0ZXN0IHByZXNoYXJlZCBrZXkgMzIgYnl0ZXM=\x7f\nEndpoint = h:1\n",
       "10.1.0.5:1", "A [Peer]'s PresharedKey isn't a WireGuard key."},
      {kova::test::sample_config(), "10.1.0.5:1\n[Socks5]", "The config's Endpoint holds a control character."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      tunnel::wireproxy_config_text(kova::parse_wireguard_config(c.config), c.endpoint, 1);
      ADD_FAILURE() << "accepted";
    } catch (const CommandError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The lines as wireproxy means them: without the date and time Go's logger puts first.
TEST(WireproxyLog, TailOfTheLog) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n\nb\n   \nc\r\nd\n", "b / c / d"},
      {"only\n", "only"},
      {"one\r\ntwo", "one / two"},
      {"  indented  \n\t\n", "  indented  "},
      {"", "no output"},
      {"\n \r\n\t\n", "no output"},
      {"2024/05/01 09:08:07 interface address subnet should be /32 for IPv4 and /128 for IPv6\n",
       "interface address subnet should be /32 for IPv4 and /128 for IPv6"},
      {"DEBUG: 2024/05/01 09:08:07 peer(AAAA) - Starting\nERROR: 2024/05/01 09:08:07.123456 Failed to bind\n"
       "2024/05/01 09:08:07.5 [ERR] socks: Failed to get version byte: EOF\n",
       "DEBUG: peer(AAAA) - Starting / ERROR: Failed to bind / [ERR] socks: Failed to get version byte: EOF"},
      // A line of a time stamp alone is a blank one.
      {"cause\n2024/05/01 09:08:07 \n", "cause"},
      // What merely looks a little like a time stamp stays.
      {"2024/05/01 09:08 short\n2024/05/01 09:08:07\n2024-05-01 09:08:07 dashes\nDebug: 2024/05/01 09:08:07 x\n",
       "2024/05/01 09:08:07 / 2024-05-01 09:08:07 dashes / Debug: 2024/05/01 09:08:07 x"},
  };
  for (const auto& [log, tail] : cases) EXPECT_EQ(tunnel::log_tail(log), tail) << log;
}

TEST(TunnelText, DottedQuads) {
  for (const char* good : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "172.29.0.16"})
    EXPECT_TRUE(tunnel::is_dotted_quad(good)) << good;
  for (const char* bad : {"", "10.0.0", "10.0.0.1.2", "10.0.0.256", "10.0.0.300", "01.2.3.4", "1..2.3", "1.2.3.4:80",
                          "a.b.c.d", " 1.2.3.4", "1.2.3.4 ", "fd00::1", "1.2.3.0004"})
    EXPECT_FALSE(tunnel::is_dotted_quad(bad)) << bad;
}

TEST(WireproxyPath, NextToTheProgram) {
  TempDir dir;
  const fs::path program = dir.path() / "kova";
  try {
    tunnel::wireproxy_path_for(program);
    ADD_FAILURE() << "found a missing wireproxy";
  } catch (const CommandError& e) {
    // The sentence says what wireproxy is and where to read how to get it.
    EXPECT_EQ(e.what(), (dir.path() / "wireproxy").string() +
                            " is missing: it is the WireGuard tunnel program kova runs, and it must be next to kova. "
                            "See “wireproxy” in kova's README for where to get it.");
  }
  std::ofstream(dir.path() / "wireproxy") << "";
  EXPECT_EQ(tunnel::wireproxy_path_for(program), dir.path() / "wireproxy");
  EXPECT_THROW(
      {
        try {
          tunnel::wireproxy_path_for("kova");
        } catch (const CommandError& e) {
          EXPECT_STREQ(e.what(), "No app folder");
          throw;
        }
      },
      CommandError);
  // The program running these tests has no wireproxy beside it.
  EXPECT_THROW(tunnel::wireproxy_path(), CommandError);
}

// ---- Starting the fake --------------------------------------------------------------------------

class StartingWireproxy : public ::testing::Test {
 protected:
  StartingWireproxy() : record_env_("FAKE_WIREPROXY_RECORD", record().string()) {
    start_.config_text = kova::test::sample_config();
    start_.socks_port = kova::test::free_port();
    start_.wireproxy = kova::test::fake_wireproxy();
    start_.data_folder = data_folder();
    start_.portal_domain = "portal.kova.test";
    start_.clock = &clock_;
    start_.node_deadline = 3s;
    start_.timing.ready_limit = 60s;  // a slow start of the fake (sanitizers, load) is no failure here
  }

  fs::path data_folder() const { return dir_.path() / "data" / "yvu.qor.kova"; }
  fs::path conf() const { return data_folder() / "wireproxy.conf"; }
  fs::path log() const { return data_folder() / "wireproxy.log"; }
  fs::path record() const { return dir_.path() / "record.txt"; }

  // The start's error sentence ("" when it started).
  std::string start_error() {
    try {
      auto child = tunnel::start_wireproxy(start_, "10.1.0.5:51820");
      EXPECT_TRUE(tunnel::child_running(child));
      return "";
    } catch (const CommandError& e) {
      return e.what();
    }
  }

  // Every fake started so far has ended.
  void expect_no_fake_left() {
    for (const auto& line : kova::test::recorded(record(), "start ")) {
      const pid_t pid = std::stoi(line.substr(line.find("pid=") + 4));
      EXPECT_NE(::kill(pid, 0), 0) << "fake " << pid << " still runs";
    }
  }

  TempDir dir_;
  ScopedEnv record_env_;
  kova::test::SkippingClock clock_;
  tunnel::WireproxyStart start_;
  ScopedEnv domain_env_{"KOVA_FAKE_DOMAIN", "portal.kova.test"};
};

// The one start on the real clock: both waits end as soon as the fake is up.
TEST_F(StartingWireproxy, StartsWithTheRealClockAndLeavesNoKeyBehind) {
  start_.clock = &tunnel::real_clock();
  auto child = tunnel::start_wireproxy(start_, "10.1.0.5:51820");
  EXPECT_TRUE(tunnel::child_running(child));
  EXPECT_FALSE(fs::exists(fs::symlink_status(conf())));
  EXPECT_TRUE(fs::exists(log()));
  struct stat st {};
  ASSERT_EQ(::stat(data_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The fake saw the key file 0600 while it started, and the portal was probed through it.
  EXPECT_EQ(kova::test::recorded(record(), "start "),
            std::vector<std::string>{"endpoint=10.1.0.5:51820 conf_mode=600 port=" + std::to_string(start_.socks_port) +
                                     " pid=" + std::to_string(child.pid())});
  EXPECT_EQ(kova::test::recorded(record(), "connect "), std::vector<std::string>{"portal.kova.test:443"});
}

// wireproxy names a key it refuses; the lines shown never do.
TEST_F(StartingWireproxy, EarlyExitLinesNeverShowAKey) {
  ScopedEnv mode("FAKE_WIREPROXY_MODE", "exit");
  ScopedEnv text("FAKE_WIREPROXY_STDERR",
                 "start\nkey should be 32 bytes: a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\npeer "
                 "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE= a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\n");
  EXPECT_EQ(start_error(), "wireproxy stopped: start / key should be 32 bytes: (hidden) / peer (hidden) (hidden).");
}

// The looks at the port send nothing to it: wireproxy logs an error for every connection closed
// before the SOCKS greeting, and those lines would push the real cause out of sight.
TEST_F(StartingWireproxy, LooksAtThePortLeaveNoErrorsInTheLog) {
  ScopedEnv delay("FAKE_WIREPROXY_LISTEN_DELAY_MS", "200");
  start_.clock = &tunnel::real_clock();
  auto child = tunnel::start_wireproxy(start_, "10.1.0.5:51820");
  // Every connection the fake took has been served (and logged) to its end.
  const auto served = [&] {
    return kova::test::recorded(record(), "accepted").size() == kova::test::recorded(record(), "served").size();
  };
  ASSERT_TRUE(kova::test::eventually(served));
  const std::string log_text = kova::test::read_text(log());
  EXPECT_NE(log_text.find("DEBUG: "), std::string::npos) << "the fake's start-up noise";
  EXPECT_EQ(log_text.find("[ERR]"), std::string::npos) << log_text.substr(log_text.rfind("DEBUG"));
}

TEST_F(StartingWireproxy, EarlyExitNamesTheLastLogLines) {
  ScopedEnv mode("FAKE_WIREPROXY_MODE", "exit");
  const std::pair<std::string, std::string> cases[] = {
      {"a\n\nb\n  \nc\r\nd\n", "wireproxy stopped: b / c / d."},
      {"", "wireproxy stopped: no output."},
      {std::string("bad \xff byte\n"), "wireproxy stopped: no output."},
      // The sentence ends before the next begins, and once only.
      {"2024/05/01 09:08:07 interface address subnet should be /32 for IPv4 and /128 for IPv6\n",
       "wireproxy stopped: interface address subnet should be /32 for IPv4 and /128 for IPv6."},
      {"2024/05/01 09:08:07 Config OK.\n", "wireproxy stopped: Config OK."},
  };
  for (const auto& [output, error] : cases) {
    ScopedEnv text("FAKE_WIREPROXY_STDERR", output);
    EXPECT_EQ(start_error(), error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(conf())));
    EXPECT_EQ(kova::test::read_text(log()), output);
  }
}

// Another program listening on the port when wireproxy starts (it can't listen there then) gets
// nothing, not even a connection, and the start names it.
TEST_F(StartingWireproxy, AnotherProgramOnThePortAtTheStartGetsNothingAndIsNamed) {
  kova::test::Squatter squatter(dir_.path(), start_.socks_port);
  const auto before = clock_.now();
  EXPECT_EQ(start_error(), squatter.sentence(start_.socks_port));
  EXPECT_LT(clock_.now() - before, start_.timing.ready_limit);
  EXPECT_EQ(squatter.connections(), 0u);
  expect_no_fake_left();
  EXPECT_FALSE(fs::exists(fs::symlink_status(conf())));
}

// wireproxy gone while the portal is probed and another program on its port at once: the next
// probe doesn't reach it, and the start ends naming it.
TEST_F(StartingWireproxy, AnotherProgramOnThePortDuringTheProbesGetsNothing) {
  const fs::path failing = dir_.path() / "failing";
  std::ofstream(failing) << "10.1.0.5\n";  // the first probe fails: the loop sleeps
  ScopedEnv fail_file("FAKE_WIREPROXY_FAIL_FILE", failing.string());
  std::optional<kova::test::Squatter> squatter;
  clock_.before_first_sleep_of(start_.timing.probe_retry, [&] {
    const auto starts = kova::test::recorded(record(), "start ");
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(::kill(std::stoi(starts[0].substr(starts[0].find("pid=") + 4)), SIGKILL), 0);
    ASSERT_TRUE(kova::test::eventually([&] { return kova::test::nothing_listens(start_.socks_port); }));
    squatter.emplace(dir_.path(), start_.socks_port);
  });
  const std::string error = start_error();
  ASSERT_TRUE(squatter.has_value());
  EXPECT_EQ(error, squatter->sentence(start_.socks_port));
  EXPECT_EQ(squatter->connections(), 0u);
  EXPECT_EQ(kova::test::recorded(record(), "connect "), std::vector<std::string>{"portal.kova.test:443"});
}

TEST_F(StartingWireproxy, NeverListening) {
  ScopedEnv mode("FAKE_WIREPROXY_MODE", "never-listen");
  start_.timing = {};
  const kova::test::SkippingClock clock(0ms);  // every pause skipped: this fake never listens anyway
  start_.clock = &clock;
  const auto before = clock.now();
  EXPECT_EQ(start_error(), "wireproxy didn't start.");
  EXPECT_GT(clock.now() - before, 8s);
  EXPECT_LT(clock.slept(), 8500ms);
  // The looks start 2 ms apart and the pause doubles up to 8 ms: a wireproxy that opens its
  // port is noticed within about 10 ms.
  for (const auto pause : {2ms, 4ms}) EXPECT_EQ(clock.slept(pause), pause);
  EXPECT_GT(clock.slept(8ms), 4s);  // the rest of the 8 s went on the looks themselves
  EXPECT_EQ(clock.slept(), clock.slept(8ms) + 6ms);
  expect_no_fake_left();
  EXPECT_FALSE(fs::exists(fs::symlink_status(conf())));
}

TEST_F(StartingWireproxy, TunnelThatDoesNotCarryThePortal) {
  const std::string tail = "). Check your internet connection, or the config.";
  {
    ScopedEnv mode("FAKE_WIREPROXY_MODE", "socks-error");
    ScopedEnv code("FAKE_WIREPROXY_SOCKS_CODE", "4");
    const auto before = clock_.now();
    EXPECT_EQ(start_error(), "The WireGuard server doesn't answer (SOCKS connect failed (4)" + tail);
    EXPECT_GE(clock_.now() - before, start_.node_deadline);
  }
  {
    // A far end that never answers, as the real wireproxy shows it: the name is given up on after
    // its DNS tries through the tunnel (shortened here) with reply code 4.
    ScopedEnv mode("FAKE_WIREPROXY_MODE", "peer-absent");
    ScopedEnv dns_wait("FAKE_WIREPROXY_DNS_WAIT_MS", "200");
    EXPECT_EQ(start_error(), "The WireGuard server doesn't answer (SOCKS connect failed (4)" + tail);
  }
  {
    ScopedEnv mode("FAKE_WIREPROXY_MODE", "silent");
    start_.timing.socks.io = 100ms;
    EXPECT_EQ(start_error(), "The WireGuard server doesn't answer (Connection timed out (os error 110)" + tail);
  }
  expect_no_fake_left();
  EXPECT_EQ(kova::test::recorded(record(), "start ").size(), 3u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(conf())));
}

// A DNS server in the config that nothing answers at, or that answers without knowing the portal's
// name: the portal answers by its address in the tunnel but not by its name, and the sentence names
// the DNS line rather than the WireGuard server (loopback servers, left out of the tunnel, are not
// named). Through a far end that never answers the WireGuard server's sentence stays, DNS line or
// not; a DNS server that answers with the portal's address starts.
TEST_F(StartingWireproxy, ADnsServerThatDoesNotAnswerIsNamed) {
  ScopedEnv dns_wait("FAKE_WIREPROXY_DNS_WAIT_MS", "200");
  ScopedEnv dial_wait("FAKE_WIREPROXY_DIAL_WAIT_MS", "300");
  ScopedEnv silent("FAKE_WIREPROXY_SILENT_HOSTS", "10.9.9.9, fd00::99");
  ScopedEnv nameless("FAKE_WIREPROXY_NAMELESS_DNS", "10.9.9.7");
  const std::string wireguard =
      "The WireGuard server doesn't answer (SOCKS connect failed (4)). Check your internet connection, or the "
      "config.";
  const struct {
    const char* dns_line;
    const char* mode;
    std::string want;
  } cases[] = {
      {"DNS = 10.9.9.9", "",
       "The DNS server in the config (DNS = 10.9.9.9) doesn't answer through the tunnel. Check the DNS line of "
       "the config."},
      {"DNS = 10.9.9.9, 127.0.0.53, fd00::99", "",
       "The DNS servers in the config (DNS = 10.9.9.9, fd00::99) don't answer through the tunnel. Check the DNS "
       "line of the config."},
      {"DNS = 10.9.9.7", "",
       "The DNS server in the config (DNS = 10.9.9.7) doesn't know portal.kova.test. Check the DNS line of the "
       "config."},
      {"DNS = 10.9.9.7, 10.9.9.9", "",
       "The DNS servers in the config (DNS = 10.9.9.7, 10.9.9.9) don't know portal.kova.test. Check the DNS line "
       "of the config."},
      {"DNS = 10.9.9.9", "peer-absent", wireguard},
      {"", "peer-absent", wireguard},
      {"DNS = 10.9.9.8", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns_line + std::string(" ") + c.mode);
    ScopedEnv mode("FAKE_WIREPROXY_MODE", c.mode);
    start_.config_text = config_with("Address = 10.8.0.2/32\n" + std::string(c.dns_line));
    EXPECT_EQ(start_error(), c.want);
  }
  expect_no_fake_left();
}

TEST_F(StartingWireproxy, RefusalsBeforeAnythingRuns) {
  start_.config_text = "[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\n";
  EXPECT_EQ(start_error(), "The config has no Address.");
  start_.config_text = config_with(
      "Address = a\x0b"
      "b");
  EXPECT_EQ(start_error(), "The config's Address holds a control character.");
  // A configuration stored before keys were checked: wireproxy never sees the bad key.
  start_.config_text =
      "[Interface]\nPrivateKey = c2VjcmV0IGtleQ==\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = "
      "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint = h:1\n";
  EXPECT_EQ(start_error(), "The config's PrivateKey isn't a WireGuard key.");
  EXPECT_FALSE(fs::exists(data_folder()));

  start_.config_text = kova::test::sample_config();
  start_.wireproxy = dir_.path() / "no-such-wireproxy";
  EXPECT_EQ(start_error(), "Couldn't start wireproxy: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(conf())));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(StartingWireproxy, APlantedLinkIsReplacedNotFollowed) {
  fs::create_directories(data_folder());
  const fs::path victim = dir_.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, conf());
  EXPECT_EQ(start_error(), "");
  EXPECT_EQ(kova::test::read_text(victim), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(conf())));
  const auto starts = kova::test::recorded(record(), "start ");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("conf_mode=600"), std::string::npos) << starts[0];
}

TEST_F(StartingWireproxy, ALeftoverKeyFileIsRemoved) {
  fs::create_directories(data_folder());
  std::ofstream(conf()) << "[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\n";
  tunnel::remove_leftover_wireproxy_conf(data_folder());
  EXPECT_FALSE(fs::exists(conf()));
  EXPECT_NO_THROW(tunnel::remove_leftover_wireproxy_conf(data_folder()));
}

// A stop drops the relay's route first, then ends the wireproxy: the engine's connections get
// nothing from then on.
TEST_F(StartingWireproxy, StopTakesTheSlotDropsTheRouteAndAlwaysCountsAGeneration) {
  kova::AppState state(kova::test::free_port());
  state.relay = std::make_shared<kova::net::Relay>(kova::net::listen_loopback(0));
  tunnel::stop_wireproxy(state);
  EXPECT_EQ(state.generation.load(), 1u);

  auto child = tunnel::start_wireproxy(start_, "10.1.0.5:51820");
  const pid_t pid = child.pid();
  state.relay->set_route(tunnel::wireproxy_route(start_.socks_port, child, start_.login));
  state.tunnel.with([&](auto& slot) { slot = std::move(child); });
  state.current_node.set("10.1.0.5");
  EXPECT_EQ(kova::test::socks_greeting_through(state.relay->port()), std::string("\x05\x00", 2));
  tunnel::stop_wireproxy(state);
  EXPECT_EQ(state.generation.load(), 2u);
  EXPECT_FALSE(state.tunnel.with([](auto& slot) { return slot.has_value(); }));
  EXPECT_EQ(state.current_node.get(), "10.1.0.5");
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(kova::test::socks_greeting_through(state.relay->port()), "");
}

// The relay's workers check wireproxy's listener for connections that come at the same moment:
// each is let through on its own answer.
TEST_F(StartingWireproxy, ManyConnectionsAtOnceAreEachLetThroughToWireproxy) {
  kova::net::Relay relay(kova::net::listen_loopback(0));
  auto child = tunnel::start_wireproxy(start_, "10.1.0.5:51820");
  relay.set_route(tunnel::wireproxy_route(start_.socks_port, child, start_.login));
  constexpr int kAtOnce = 200;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> answers(kAtOnce);
    std::latch go(1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      clients.emplace_back([&, i] {
        go.wait();
        answers[i] = kova::test::socks_greeting_through(relay.port());
      });
    }
    go.count_down();
    for (auto& client : clients) client.join();
    ASSERT_EQ(std::ranges::count(answers, std::string("\x05\x00", 2)), kAtOnce);
  }
}

// A wireproxy that ends while it runs, killed from outside here, and another program on its port
// at once: the relay passes nothing on to that program, before anyone in kova has noticed the end.
TEST_F(StartingWireproxy, AfterWireproxyEndsTheRelayPassesNothingToTheNextListenerOnItsPort) {
  kova::net::Relay relay(kova::net::listen_loopback(0));
  auto child = tunnel::start_wireproxy(start_, "10.1.0.5:51820");
  relay.set_route(tunnel::wireproxy_route(start_.socks_port, child, start_.login));
  EXPECT_EQ(kova::test::socks_greeting_through(relay.port()), std::string("\x05\x00", 2));
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);  // not through the child: nobody in kova asks
  ASSERT_TRUE(kova::test::eventually([&] { return kova::test::nothing_listens(start_.socks_port); }));
  kova::test::Squatter squatter(dir_.path(), start_.socks_port);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kova::test::socks_greeting_through(relay.port()), "");
  EXPECT_EQ(squatter.connections(), 0u);
}

// Each half of the relay's route check alone. wireproxy runs on, but has closed its listener, and
// another program listens on its port: the listener the route was made with is no longer there.
TEST_F(StartingWireproxy, WhileWireproxyRunsTheRelayPassesNothingToAnotherListenerOnItsPort) {
  const fs::path close_file = dir_.path() / "close-listener";
  ScopedEnv closing("FAKE_WIREPROXY_CLOSE_FILE", close_file.string());
  kova::net::Relay relay(kova::net::listen_loopback(0));
  auto child = tunnel::start_wireproxy(start_, "10.1.0.5:51820");
  relay.set_route(tunnel::wireproxy_route(start_.socks_port, child, start_.login));
  EXPECT_EQ(kova::test::socks_greeting_through(relay.port()), std::string("\x05\x00", 2));
  std::ofstream(close_file) << "now\n";
  ASSERT_TRUE(kova::test::eventually([&] { return kova::test::nothing_listens(start_.socks_port); }));
  kova::test::Squatter squatter(dir_.path(), start_.socks_port);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kova::test::socks_greeting_through(relay.port()), "");
  EXPECT_EQ(squatter.connections(), 0u);
  EXPECT_TRUE(tunnel::child_running(child));
}

// wireproxy has ended, but the listener it was seen with lives on in a process it handed it to.
TEST_F(StartingWireproxy, AfterWireproxyEndsTheRelayPassesNothingToAProcessThatKeptItsListener) {
  const fs::path hand_over = dir_.path() / "hand-over";
  ScopedEnv handing("FAKE_WIREPROXY_HAND_OVER", hand_over.string());
  kova::net::Relay relay(kova::net::listen_loopback(0));
  auto child = tunnel::start_wireproxy(start_, "10.1.0.5:51820");
  relay.set_route(tunnel::wireproxy_route(start_.socks_port, child, start_.login));
  EXPECT_EQ(kova::test::socks_greeting_through(relay.port()), std::string("\x05\x00", 2));
  std::ofstream(hand_over) << "now\n";
  ASSERT_TRUE(kova::test::eventually([&] { return !kova::test::recorded(record(), "handed over ").empty(); }));
  const std::string line = kova::test::recorded(record(), "handed over ").front();
  const pid_t heir = std::stoi(line.substr(line.find("pid=") + 4));
  struct EndHeir {
    pid_t pid;
    ~EndHeir() { ::kill(pid, SIGKILL); }
  } end_heir{heir};
  child.wait();
  const std::size_t accepted = kova::test::recorded(record(), "accepted").size();
  ASSERT_FALSE(kova::test::nothing_listens(start_.socks_port));  // the heir listens on
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kova::test::socks_greeting_through(relay.port()), "");
  EXPECT_EQ(kova::test::recorded(record(), "accepted").size(), accepted);
}

// Another user's socket on kova's port where kova never connects (the IPv6 wildcard, IPv6-only)
// is no reason for wireproxy's end: wireproxy's own lines say why it stopped. One that takes the
// connections to 127.0.0.1 (the IPv6 wildcard for both families) is named.
TEST_F(StartingWireproxy, OnlyAListenerOnKovasTunnelAddressIsBlamedForWireproxysEnd) {
  ASSERT_EQ(kova::test::other_user_missing(), "");
  ScopedEnv mode("FAKE_WIREPROXY_MODE", "exit");
  ScopedEnv text("FAKE_WIREPROXY_STDERR", "2024/05/01 09:08:07 invalid private key\n");
  const std::string prefix =
      "Another program holds kova's tunnel port 127.0.0.1:" + std::to_string(start_.socks_port) + ": ";
  for (const bool ipv6_only : {true, false}) {
    SCOPED_TRACE(ipv6_only ? "IPv6 only" : "both families");
    kova::net::Socket other = kova::test::other_users_listener(start_.socks_port, ipv6_only);
    const std::string error = start_error();
    if (ipv6_only) {
      EXPECT_EQ(error, "wireproxy stopped: invalid private key.");
    } else {
      EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
      EXPECT_NE(error.find("user " + kova::platform::user_name(kova::test::kOtherUser).value_or("65534")),
                std::string::npos)
          << error;
    }
  }
}

}  // namespace
