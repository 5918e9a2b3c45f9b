// The fake wireproxy itself: it refuses a configuration kova would never write and what the real
// wireproxy refuses (with the real one's messages), relays the portal's name to the servers the
// test names, and behaves as the real one where kova depends on it: the peer that holds the
// routes, a far end that never answers, its log, and the time it takes to listen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/loopback.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "tunnel/socks5.hpp"
#include "tunnel/wireproxy.hpp"
#include "unit/tunnel/tunnel_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kova::test::ScopedEnv;
using kova::test::TempDir;
namespace tunnel = kova::tunnel;

const std::string kPrivate = "a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=";
const std::string kPublic = "a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=";

// A configuration as kova writes it, with these interface lines, for the SOCKS port that follows.
std::string interface_with(const std::string& lines) {
  return "[Interface]\nPrivateKey = " + kPrivate + "\n" + lines + "\n\n[Peer]\nPublicKey = " + kPublic +
         "\nEndpoint = 10.0.0.1:1\nAllowedIPs = 172.29.0.11/32, 172.29.0.16/32\nPersistentKeepalive = 25\n\n[Socks5]\n"
         "BindAddress = 127.0.0.1:";
}
const std::string kGood = interface_with("Address = 10.0.0.2/32\nDNS = 172.29.0.16");

std::string with_key(std::string text, const std::string& key, const std::string& value) {
  return text.replace(text.find(key), key.size(), value);
}

// The fake's exit status once it has ended; -1 (and the fake killed) when it still runs after the
// time given.
int status_within(kova::platform::ChildProcess& fake, std::chrono::milliseconds time) {
  if (kova::test::eventually([&] { return !fake.running(); }, time)) return fake.wait();
  fake.kill();
  fake.wait();
  return -1;
}

TEST(FakeWireproxy, RefusesAMalformedConfiguration) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {kGood.substr(0, kGood.find("\n\n[Socks5]")) + "\n", "wants one [Interface], one [Socks5] and a [Peer] or more"},
      {kGood + "1\nListenPort = 5\n", "[Socks5] has an unknown key ListenPort"},
      {"PrivateKey = k\n" + kGood + "1\n", "key before any section"},
      {"[Interface]\nPrivateKey=k\n", "not \"Key = Value\""},
      {"[Interface]\r\n", "carriage return"},
      // What the real wireproxy refuses, with its own words: a bad key is shown in full.
      {with_key(kGood, kPrivate, "c2VjcmV0IGtleQ==") + "1\n", "key should be 32 bytes: c2VjcmV0IGtleQ=="},
      {with_key(kGood, kPublic, "not*base64") + "1\n", "invalid base64 string: not*base64"},
      {with_key(kGood, kPublic, kPublic + "\nPresharedKey = ") + "1\n", "key should be 32 bytes: \n"},
      {interface_with("Address = 10.0.0.2/32\nDNS = dns.example") + "1\n",
       "ParseAddr(\"dns.example\"): unexpected character"},
      {interface_with("Address = 10.66.0.2\nDNS = 172.29.0.16") + "1\n", "netip.ParsePrefix(\"10.66.0.2\"): no '/'"},
      // Any prefix length but the whole address, as wg-quick configurations often have.
      {interface_with("Address = 10.66.0.2/24\nDNS = 172.29.0.16") + "1\n",
       "interface address subnet should be /32 for IPv4 and /128 for IPv6"},
      {interface_with("Address = 10.66.0.2/32, fd00::2/64\nDNS = 172.29.0.16") + "1\n",
       "interface address subnet should be /32 for IPv4 and /128 for IPv6"},
      {interface_with("Address = 10.0.0.2/32\nDNS = 172.29.0.16\nMTU = big") + "1\n", "invalid syntax"},
      {interface_with("Address = 10.0.0.2/32\nDNS = 172.29.0.16\nMTU = 08") + "1\n",
       "strconv.ParseInt: parsing \"08\": invalid syntax"},
  };
  for (const auto& [config, message] : cases) {
    SCOPED_TRACE(message);
    const fs::path conf = dir.path() / "wireproxy.conf";
    std::ofstream(conf) << config;
    auto fake = kova::platform::ChildProcess::spawn(
        {kova::test::fake_wireproxy(), {"-c", conf.string()}, dir.path() / "stderr.txt"});
    EXPECT_EQ(status_within(fake, 10s), 1);
    EXPECT_NE(kova::test::read_text(dir.path() / "stderr.txt").find(message), std::string::npos)
        << kova::test::read_text(dir.path() / "stderr.txt");
  }
}

// Answers every connection with what it reads, prefixed by its own name.
class EchoServer {
 public:
  explicit EchoServer(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::array<char, 256> buffer{};
      const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      const std::string reply = name_ + ":" + std::string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string name_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(FakeWireproxy, RelaysThePortalsNameToTheTestServers) {
  TempDir dir;
  EchoServer portal("https"), primary("http");
  ScopedEnv domain("KOVA_FAKE_DOMAIN", "portal.kova.test");
  ScopedEnv to_portal("KOVA_FAKE_PORTAL", portal.address());
  ScopedEnv to_primary("KOVA_FAKE_PRIMARY", primary.address());
  tunnel::WireproxyStart start;
  start.config_text = kova::test::sample_config();
  start.socks_port = kova::test::free_port();
  start.wireproxy = kova::test::fake_wireproxy();
  start.data_folder = dir.path() / "data";
  start.portal_domain = "portal.kova.test";
  auto fake = tunnel::start_wireproxy(start, "10.0.0.1:51820");

  const auto exchange = [&](const std::string& host, std::uint16_t port, std::optional<kova::net::SocksLogin> login) {
    tunnel::SocksTimeouts socks{1s, 2s};
    socks.login = std::move(login);
    auto stream = tunnel::socks5_connect(start.socks_port, host, port, socks);
    stream.write_all("hello");
    return stream.read_to_end(1024);
  };
  EXPECT_EQ(exchange("portal.kova.test", 443, start.login), "https:hello");
  EXPECT_EQ(exchange("portal.kova.test", 80, start.login), "http:hello");
  EXPECT_THROW(exchange("elsewhere.test", 443, start.login), tunnel::SocksError);
  EXPECT_THROW(exchange("portal.kova.test", 22, start.login), tunnel::SocksError);

  // The SOCKS port takes only the start's own login, as the real one with a Username does.
  const auto refusal = [&](std::optional<kova::net::SocksLogin> login) -> std::string {
    try {
      exchange("portal.kova.test", 443, std::move(login));
      return "";
    } catch (const tunnel::SocksError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(refusal(std::nullopt), "SOCKS handshake failed");
  EXPECT_EQ(refusal(kova::net::SocksLogin{start.login.username, "made-up"}), "SOCKS login refused");
  EXPECT_EQ(refusal(kova::net::SocksLogin{"made-up", start.login.password}), "SOCKS login refused");
  const kova::net::Socket raw = kova::net::connect_loopback(start.socks_port, 2s);
  ASSERT_TRUE(kova::net::write_all(raw, std::string("\x05\x01\x00", 3)));
  char answer[2] = {};
  ASSERT_TRUE(kova::net::read_exact(raw, answer, 2, 5s));
  EXPECT_EQ(std::string(answer, 2), std::string("\x05\xFF", 2));  // no acceptable method
  std::string log;
  ASSERT_TRUE(kova::test::eventually([&] {
    log = kova::test::read_text(start.data_folder / "wireproxy.log");
    return log.find("no supported authentication mechanism") != std::string::npos &&
           log.find("user authentication failed") != std::string::npos;
  }));
  EXPECT_EQ(log.find(start.login.password), std::string::npos);
  EXPECT_EQ(start.login.username.size(), 32u);  // 128 random bits, as hexadecimal text
  EXPECT_EQ(start.login.password.size(), 32u);
  EXPECT_NE(tunnel::WireproxyStart().login.password, start.login.password);  // fresh for each start
}

// The fake started on a configuration of the test's own; answers the process and its SOCKS port.
struct RunningFake {
  kova::platform::ChildProcess process;
  std::uint16_t port;
};
RunningFake run_fake(const TempDir& dir, const std::string& config_for_port) {
  const std::uint16_t port = kova::test::free_port();
  const fs::path conf = dir.path() / "wireproxy.conf";
  std::ofstream(conf) << config_for_port << port << "\n";
  auto process = kova::platform::ChildProcess::spawn(
      {kova::test::fake_wireproxy(), {"-c", conf.string()}, dir.path() / "stderr.txt"});
  return {std::move(process), port};
}

bool greets(std::uint16_t port) {
  try {
    tunnel::socks5_greet(port, {1s, 1s, nullptr});
    return true;
  } catch (const tunnel::SocksError&) {
    return false;
  }
}

std::string connect_error(std::uint16_t port, const std::string& host, std::chrono::milliseconds io,
                          std::uint16_t to = 443) {
  try {
    tunnel::socks5_connect(port, host, to, {1s, io, nullptr});
    return "";
  } catch (const tunnel::SocksError& e) {
    return e.what();
  }
}

// Routes go as wireguard sends them: to the peer whose AllowedIPs hold the longest prefix of the
// address, of peers listing the same prefix to the last, and a peer without AllowedIPs holds every
// address. The portal is reached only when its address (172.29.0.11) and the DNS server
// (172.29.0.16) both go to the portal's server (the first peer, or the peer with the key
// FAKE_WIREPROXY_SERVER_KEY names); else, as through a far end that never
// answers, a name is given up on after the DNS tries and an address is never answered. An MTU
// under 68 carries no IPv4 packet at all.
TEST(FakeWireproxy, RoutesAsWireguardDoes) {
  TempDir dir;
  EchoServer portal("https");
  ScopedEnv domain("KOVA_FAKE_DOMAIN", "portal.kova.test");
  ScopedEnv to_portal("KOVA_FAKE_PORTAL", portal.address());
  ScopedEnv dns_wait("FAKE_WIREPROXY_DNS_WAIT_MS", "300");
  const auto config = [](const std::string& interface_extra, const std::string& first_routes,
                         const std::optional<std::string>& second_routes) {
    std::string text = "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.0.0.2/32\nDNS = 172.29.0.16\n" +
                       interface_extra + "\n[Peer]\nPublicKey = " + kPublic + "\nEndpoint = 10.0.0.1:1\n" +
                       first_routes + "PersistentKeepalive = 25\n";
    if (second_routes)
      text += "\n[Peer]\nPublicKey = a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU=\nEndpoint = 10.0.0.1:1\n" +
              *second_routes + "PersistentKeepalive = 25\n";
    return text + "\n[Socks5]\nBindAddress = 127.0.0.1:";
  };
  const std::string routes = "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32\n";
  const std::string second_key = "a292YSB0ZXN0IDJuZCBwdWJsaWMga2V5IDMyIGJ5dGU=";
  const struct {
    const char* name;
    std::string config;
    bool reached;
    std::string server_key = "";  // FAKE_WIREPROXY_SERVER_KEY; empty: the first peer's
  } cases[] = {
      {"one peer with the routes", config("", routes, std::nullopt), true},
      {"the routes on the first, the second without AllowedIPs", config("", routes, ""), true},
      {"the first without AllowedIPs, the routes on the second", config("", "", routes), false},
      {"the routes on both", config("", routes, routes), false},
      {"the routes on the first, everything on the second", config("", routes, "AllowedIPs = 0.0.0.0/0, ::/0\n"), true},
      {"a longer prefix wins", config("", routes, "AllowedIPs = 172.29.0.0/24\n"), true},
      {"the DNS server goes to the catch-all second peer", config("", "AllowedIPs = 172.29.0.11/32\n", ""), false},
      {"MTU 68", config("MTU = 68\n", routes, std::nullopt), true},
      {"MTU 0", config("MTU = 0\n", routes, std::nullopt), false},
      {"MTU 0100, octal", config("MTU = 0100\n", routes, std::nullopt), false},
      {"the server second, the routes on the second", config("", "AllowedIPs = 192.168.77.0/24\n", routes), true,
       second_key},
      {"the server second, a catch-all second", config("", "AllowedIPs = 192.168.77.0/24\n", ""), true, second_key},
      {"the server second, the routes on the first", config("", routes, "AllowedIPs = 172.29.0.0/16\n"), false,
       second_key},
      {"the server second, the DNS server on the first",
       config("", "AllowedIPs = 172.29.0.16/32\n", "AllowedIPs = 172.29.0.0/16\n"), false, second_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv server("FAKE_WIREPROXY_SERVER_KEY", c.server_key);
    RunningFake fake = run_fake(dir, c.config);
    ASSERT_TRUE(kova::test::eventually([&] { return greets(fake.port); }))
        << kova::test::read_text(dir.path() / "stderr.txt");
    if (c.reached) {
      EXPECT_EQ(connect_error(fake.port, "portal.kova.test", 2s), "");
    } else {
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(connect_error(fake.port, "portal.kova.test", 20s), "SOCKS connect failed (4)");
      EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
      EXPECT_EQ(connect_error(fake.port, "172.29.0.11", 500ms), "Connection timed out (os error 110)");
    }
    fake.process.kill();
    fake.process.wait();
  }
}

// As the real one, it dials any address in the tunnel: the portal's address reaches the portal, a
// DNS server of the DNS line takes a connection on port 53, and at an address that nothing answers
// at the TCP handshake is given up on with reply code 4. A first DNS server there answers no
// lookup: the portal's name is given up on after the DNS tries.
TEST(FakeWireproxy, DialsAddressesInTheTunnel) {
  TempDir dir;
  EchoServer portal("https");
  ScopedEnv domain("KOVA_FAKE_DOMAIN", "portal.kova.test");
  ScopedEnv to_portal("KOVA_FAKE_PORTAL", portal.address());
  ScopedEnv dns_wait("FAKE_WIREPROXY_DNS_WAIT_MS", "300");
  ScopedEnv dial_wait("FAKE_WIREPROXY_DIAL_WAIT_MS", "400");
  ScopedEnv silent("FAKE_WIREPROXY_SILENT_HOSTS", "10.9.9.9");
  for (const std::string dns : {"172.29.0.16", "10.9.9.9"}) {
    SCOPED_TRACE(dns);
    const bool answers = dns == "172.29.0.16";
    // The routes as kova writes them: the DNS server's too.
    RunningFake fake = run_fake(dir, with_key(interface_with("Address = 10.0.0.2/32\nDNS = " + dns), "172.29.0.16/32\n",
                                              "172.29.0.16/32, " + dns + "/32\n"));
    ASSERT_TRUE(kova::test::eventually([&] { return greets(fake.port); }))
        << kova::test::read_text(dir.path() / "stderr.txt");
    EXPECT_EQ(connect_error(fake.port, "172.29.0.11", 2s), "");
    EXPECT_EQ(connect_error(fake.port, "172.29.0.16", 2s, 53), answers ? "" : "SOCKS connect failed (4)");
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_error(fake.port, "10.9.9.9", 5s, 53), "SOCKS connect failed (4)");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
    before = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_error(fake.port, "portal.kova.test", 5s), answers ? "" : "SOCKS connect failed (4)");
    if (!answers) {
      EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    }
    fake.process.kill();
    fake.process.wait();
  }
}

// Another socket on its port: it ends as the real one does.
TEST(FakeWireproxy, EndsWhenItsPortIsTaken) {
  TempDir dir;
  const kova::net::Listener taken = kova::net::listen_loopback(0);
  const fs::path conf = dir.path() / "wireproxy.conf";
  std::ofstream(conf) << kGood << taken.port << "\n";
  auto fake = kova::platform::ChildProcess::spawn(
      {kova::test::fake_wireproxy(), {"-c", conf.string()}, dir.path() / "stderr.txt"});
  EXPECT_EQ(status_within(fake, 10s), 1);
  const std::string said = kova::test::read_text(dir.path() / "stderr.txt");
  EXPECT_NE(said.find("listen tcp 127.0.0.1:" + std::to_string(taken.port) + ": bind: address already in use"),
            std::string::npos)
      << said;
}

// What the real one writes while it runs: its start-up lines, and an error for every connection
// closed before the SOCKS greeting (none for one closed after it). It listens after a while.
TEST(FakeWireproxy, LogsAsTheRealOneAndListensAfterTheDelayItIsGiven) {
  TempDir dir;
  ScopedEnv delay("FAKE_WIREPROXY_LISTEN_DELAY_MS", "300");
  const auto started = std::chrono::steady_clock::now();
  RunningFake fake = run_fake(dir, kGood);
  ASSERT_TRUE(kova::test::eventually([&] { return greets(fake.port); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  tunnel::connect_loopback(fake.port, 1s).close();
  const fs::path log = dir.path() / "stderr.txt";
  EXPECT_TRUE(kova::test::eventually([&] {
    return kova::test::read_text(log).find("[ERR] socks: Failed to get version byte: EOF") != std::string::npos;
  }));
  const std::string text = kova::test::read_text(log);
  EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 48);
  EXPECT_EQ(text.find("[ERR]"), text.rfind("[ERR]")) << "one line for the bare connection only";
  fake.process.kill();
  fake.process.wait();
}

}  // namespace
