// The PAC server over real loopback sockets, and its script run by a JavaScript engine.
#include "proxy/pac_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "core/loopback.hpp"
#include "core/navigation.hpp"
#include "core/portal_names.hpp"
#include "support/session.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kSocks = 1080;

std::string expected_reply(const std::string& script) {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: application/x-ns-proxy-autoconfig\r\n"
         "Content-Length: " +
         std::to_string(script.size()) +
         "\r\n"
         "Connection: close\r\n"
         "\r\n" +
         script;
}

// What a server of this run serves: the script with the system's search domains and the tunnel's
// addresses as they are now.
std::string served_reply() { return expected_reply(kova::pac_script(kova::build::kPortalDomain, kSocks)); }

// Everything the server sends until it closes (or 10 s pass).
std::string read_to_end(const kova::net::Socket& s) {
  kova::net::set_read_timeout(s, 10s);
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return got;
    }
  }
}

std::string fetch(std::uint16_t port, const std::string& request) {
  const auto s = kova::net::connect_loopback(port, 2s);
  EXPECT_TRUE(kova::net::write_all(s, request));
  return read_to_end(s);
}

std::uint16_t start_server() {
  const auto started = kova::start_pac_server(kSocks, 0);
  EXPECT_TRUE(started.ok()) << started.error;
  EXPECT_NE(started.port, 0);
  return started.port;
}

TEST(PacScript, IsFourLinesAndTheReplyCarriesItWithItsLength) {
  const std::string script = kova::pac_script("portal.kova.example", 41234, {}, {});
  EXPECT_EQ(script,
            "function FindProxyForURL(url, host) {\n"
            "    if (host === \"portal.kova.example\" || host === \"portal.kova.example.\" || "
            "dnsDomainIs(host, \".portal.kova.example\") || dnsDomainIs(host, \".portal.kova.example.\")) "
            "return \"SOCKS5 127.0.0.1:41234\";\n"
            "    return \"DIRECT\";\n"
            "}\n");
  EXPECT_EQ(kova::pac_reply(script), expected_reply(script));
  EXPECT_EQ(kova::pac_reply("abc"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nabc");
  EXPECT_EQ(kova::pac_url(5000), "http://127.0.0.1:5000/proxy.pac");
}

TEST(PacServer, AnswersEveryRequestWithTheSameReply) {
  const std::uint16_t port = start_server();
  const std::string reply = served_reply();
  const std::map<std::string, std::string> requests = {
      {"the script", "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"another path and method", "POST /other?x=1 HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody"},
      {"not HTTP", "hello\n"},
      {"longer than the read buffer", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, request] : requests) EXPECT_EQ(fetch(port, request), reply) << name;
}

TEST(PacServer, ASilentClientGetsTheReplyAfterTwoSecondsAndHoldsTheNextOneMeanwhile) {
  const std::uint16_t port = start_server();
  const std::string reply = served_reply();
  const auto start = Clock::now();
  const auto silent = kova::net::connect_loopback(port, 2s);
  std::string next_reply;
  Clock::duration next_took{};
  // The kernel hands established connections to accept in the order of their handshakes, so the
  // silent one, already connected, is served first.
  std::thread next([&] {
    next_reply = fetch(port, "GET /proxy.pac HTTP/1.1\r\n\r\n");
    next_took = Clock::now() - start;
  });
  EXPECT_EQ(read_to_end(silent), reply);
  const auto silent_took = Clock::now() - start;
  next.join();
  EXPECT_GE(silent_took, 1800ms);
  EXPECT_EQ(next_reply, reply);
  EXPECT_GE(next_took, silent_took - 50ms);
}

TEST(PacServer, SeveralServersRunAndATakenPortIsTheSystemsError) {
  const std::uint16_t first = start_server();
  const std::uint16_t second = start_server();
  EXPECT_NE(first, second);

  const auto taken = kova::start_pac_server(kSocks, first);
  EXPECT_FALSE(taken.ok());
  EXPECT_EQ(taken.error, "Address already in use (os error 98)");

  const std::string reply = served_reply();
  EXPECT_EQ(fetch(first, "GET / HTTP/1.1\r\n\r\n"), reply);
  EXPECT_EQ(fetch(second, "GET / HTTP/1.1\r\n\r\n"), reply);
}

// ---- the script in a JavaScript engine ----

// The PAC helper the script uses, as PAC engines define it.
constexpr const char* kEvaluator = R"JS(
const [script, ...hosts] = process.argv.slice(1);
function dnsDomainIs(host, domain) {
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
const FindProxyForURL = new Function("dnsDomainIs", script + "\nreturn FindProxyForURL;")(dnsDomainIs);
for (const host of hosts) console.log(host + " => " + FindProxyForURL("https://" + host + "/", host));
)JS";

TEST(PacScript, SendsThePortalAndItsSubDomainsThroughTheTunnelAndTheRestDirect) {
  const std::uint16_t port = start_server();
  const std::string reply = fetch(port, "GET /proxy.pac HTTP/1.1\r\n\r\n");
  const auto body_at = reply.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  const std::string script = reply.substr(body_at + 4);

  const std::string domain = kova::build::kPortalDomain;
  const std::string tunnel = "SOCKS5 127.0.0.1:1080";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {domain, tunnel},
      {"www." + domain, tunnel},
      {"a.b." + domain, tunnel},
      // fully qualified, with the trailing dot
      {domain + ".", tunnel},
      {"www." + domain + ".", tunnel},
      {"a.b." + domain + ".", tunnel},
      {"evil" + domain, "DIRECT"},
      {"evil" + domain + ".", "DIRECT"},
      {domain + ".evil", "DIRECT"},
      {domain + ".evil.", "DIRECT"},
      {domain.substr(1), "DIRECT"},
      {domain.substr(1) + ".", "DIRECT"},
      {".", "DIRECT"},
      {"." + domain, tunnel},
      {"a.." + domain + ".", tunnel},
      {domain + "..", "DIRECT"},
      {"example.org.", "DIRECT"},
      {"example.org", "DIRECT"},
      {"127.0.0.1", "DIRECT"},
  };
  std::vector<std::string> argv = {"node", "-e", kEvaluator, script};
  std::string expected;
  for (const auto& [host, answer] : cases) {
    argv.push_back(host);
    expected += host + " => " + answer + "\n";
  }
  // node comes with the test packages (scripts/bootstrap.sh); without it the script goes unchecked.
  kova::test::ProgramOutput run;
  ASSERT_NO_THROW(run = kova::test::run_program(argv)) << "node is needed to evaluate the PAC script";
  ASSERT_EQ(run.status, 0) << run.text;
  EXPECT_EQ(run.text, expected);
  // What goes through the tunnel is what kova judges the portal everywhere else, and the rest isn't.
  for (const auto& [host, answer] : cases) EXPECT_EQ(kova::is_portal_host(host), answer == tunnel) << host;
}

// Runs the script in node for each host; answers "host => answer" lines.
std::string evaluated(const std::string& script, const std::vector<std::string>& hosts) {
  std::vector<std::string> argv = {"node", "-e", kEvaluator, script};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  kova::test::ProgramOutput run;
  EXPECT_NO_THROW(run = kova::test::run_program(argv)) << "node is needed to evaluate the PAC script";
  EXPECT_EQ(run.status, 0) << run.text;
  return run.text;
}

// Short names that a search domain completes into a portal name, and the tunnel's addresses, go
// through the tunnel too, and nothing else does: the script comes to what kova judges everywhere
// else. It looks nothing up.
TEST(PacScript, SendsShortNamesOfThePortalAndTheTunnelsAddressesThroughTheTunnel) {
  const std::string domain = "portal.kova.example";
  const std::vector<std::string> addresses = {"172.29.0.11", "172.29.0.16", "fd00::53"};
  const std::vector<std::string> hosts = {
      "portal",       "a1.portal",   "x.y.portal",  "portal.kova",   "a.portal.kova",   "portal.",    "a1.portal.",
      "portal.kova.", "evilportal",  "kova",        "example.org",   "www.example.org", "intranet",   "intranet.",
      "172.29.0.11",  "172.29.0.16", "172.29.0.12", "10.1.2.3",      "fd00::53",        "[fd00::53]", "fd00::54",
      domain,         "a." + domain, domain + ".",  "evil" + domain, "127.0.0.1",       "localhost",
  };
  const std::vector<std::vector<std::string>> searches = {{},
                                                          {"kova.example"},
                                                          {"example", "other.example"},
                                                          {"a.portal.kova.example"},
                                                          {".kova.example."},
                                                          {"PORTAL.Kova.Example"}};
  for (const auto& search : searches) {
    const std::string script = kova::pac_script(domain, kSocks, search, addresses);
    EXPECT_EQ(script.find("dnsResolve"), std::string::npos);
    EXPECT_EQ(script.find("isInNet"), std::string::npos);
    std::string expected;
    for (const std::string& host : hosts) {
      std::string bare = host;
      if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      const bool tunnel = kova::resolves_to_portal(host, search, domain) ||
                          std::find(addresses.begin(), addresses.end(), bare) != addresses.end();
      expected += host + " => " + (tunnel ? "SOCKS5 127.0.0.1:1080" : "DIRECT") + "\n";
    }
    std::string joined;
    for (const auto& d : search) joined += d + " ";
    EXPECT_EQ(evaluated(script, hosts), expected) << "search " << joined;
  }
  // The names the hosts file or the host aliases file make the portal's, in the engine's lower case.
  const std::string script = kova::pac_script(domain, kSocks, {}, {}, {"intranet", "Short", "a\"b"});
  EXPECT_EQ(evaluated(script, {"intranet", "short", "intranet.", "x.intranet", "shorter"}),
            "intranet => SOCKS5 127.0.0.1:1080\nshort => SOCKS5 127.0.0.1:1080\nintranet. => DIRECT\n"
            "x.intranet => DIRECT\nshorter => DIRECT\n");
}

// The tunnel's addresses go through the tunnel in every spelling, compared by value as kova
// compares them everywhere else: the engine's canonical forms (dotted decimal IPv4, compressed IPv6,
// with or without brackets) and the others another browser may hand over; IPv6 that carries one
// of them (mapped, compatible, NAT64's well-known prefix). Nothing else does.
TEST(PacScript, SendsTheTunnelsAddressesThroughTheTunnelInEverySpelling) {
  const std::vector<std::string> addresses = {"172.29.0.11", "fd00::53"};
  const std::string script = kova::pac_script("portal.kova.example", kSocks, {}, addresses);
  const std::vector<std::string> routed = {"172.29.0.11",
                                           "172.29.0.11.",
                                           "172.29.11",
                                           "2887581707",
                                           "0xac1d000b",
                                           "0xAC.0x1D.0.0xB",
                                           "0254.035.0.013",
                                           "172.29.0x0.11",
                                           "fd00::53",
                                           "[fd00::53]",
                                           "FD00:0::0:53",
                                           "fd00:0:0:0:0:0:0:53",
                                           "[fd00::0.0.0.83]",
                                           "::ffff:ac1d:b",
                                           "[::ffff:ac1d:b]",
                                           "::ffff:172.29.0.11",
                                           "0:0:0:0:0:FFFF:AC1D:000B",
                                           "::ac1d:b",
                                           "[::172.29.0.11]",
                                           "64:ff9b::ac1d:b",
                                           "[64:ff9b::172.29.0.11]"};
  const std::vector<std::string> direct = {
      "172.29.0.12", "172.29.0.011", "172.29.0.11.0",     "172.29.0.256",  "4294967296",
      "0x1g",        "fd00::54",     "fd00::53:0",        "::ffff:ac1d:c", "64:ff9b:1::ac1d:b",
      "::1:ac1d:b",  "fd00::53::1",  "1:2:3:4:5:6:7:8:9", "example.org",   "127.0.0.1",
      "::1",         "portal"};
  std::vector<std::string> hosts;
  std::string expected;
  for (const auto* list : {&routed, &direct}) {
    for (const std::string& host : *list) {
      hosts.push_back(host);
      expected += host + " => " + (list == &routed ? "SOCKS5 127.0.0.1:1080" : "DIRECT") + "\n";
      // kova's own reading of the host agrees.
      const auto value = kova::address_value(host);
      bool match = false;
      for (const std::string& address : addresses) {
        const auto carried = value ? kova::carried_ipv4(*value) : std::nullopt;
        match = match || (value && (*value == kova::address_value(address) || carried == kova::address_value(address)));
      }
      EXPECT_EQ(match, list == &routed) << host;
    }
  }
  EXPECT_EQ(evaluated(script, hosts), expected);
}

}  // namespace
