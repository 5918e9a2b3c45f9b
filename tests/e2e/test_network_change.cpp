// Web view "main" and a network that changes while the portal loads, in the real kova through the
// fake wireproxy and the HTTPS test portal. The fake sends the portal's connections to a gate of
// the test's own on loopback, which relays them to the portal but holds the first one that speaks
// (the engine's TLS greeting for the portal's page) unanswered; while it is held, an address is
// added to an interface of the test's network namespace (a veth pair made here, without IPv6, so
// that nothing else about it changes later). The engine drops the load then (its connections of
// the moment end with net::ERR_NETWORK_CHANGED); kova loads the portal again, and it is shown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "support/byte_relay.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/privileges.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPortalUrl = std::string("https://") + build::kPortalDomain + "/";
const std::string kSetupUrl = "kova://localhost/setup.html";

// A veth pair of the test's own, up, with an IPv4 address and no IPv6; gone at the end.
class TestInterface {
 public:
  static constexpr const char* kName = "kova-chg";
  TestInterface() {
    if (!has_capability(CAP_NET_ADMIN))
      throw std::runtime_error(
          "changing the network needs CAP_NET_ADMIN in the test's network namespace "
          "(scripts/test.sh runs the tests with it)");
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", kName, "type", "veth", "peer", "name", "kova-chg-far"},
             {"sysctl", "-q", "-w", std::string("net.ipv6.conf.") + kName + ".disable_ipv6=1"},
             {"sysctl", "-q", "-w", "net.ipv6.conf.kova-chg-far.disable_ipv6=1"},
             {"ip", "addr", "add", "10.78.0.2/24", "dev", kName},
             {"ip", "link", "set", "kova-chg-far", "up"},
             {"ip", "link", "set", kName, "up"},
         }) {
      const ProgramOutput out = run_program(step);
      if (out.status != 0) {
        run_program({"ip", "link", "del", kName});
        throw std::runtime_error("network step failed: " + step[0] + " " + step[1] + " " + step[2] + ": " + out.text);
      }
    }
  }
  ~TestInterface() { run_program({"ip", "link", "del", kName}); }
  TestInterface(const TestInterface&) = delete;
  TestInterface& operator=(const TestInterface&) = delete;

  void add_address(const std::string& address) {
    const ProgramOutput out = run_program({"ip", "addr", "add", address, "dev", kName});
    if (out.status != 0) throw std::runtime_error("ip addr add " + address + ": " + out.text);
  }
};

// Relays connections on a loopback port to the test portal, except the first that sends anything:
// that one is held, its bytes unanswered, until its other end closes it.
class Gate {
 public:
  explicit Gate(std::uint16_t portal_port) : portal_port_(portal_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      throw std::runtime_error("the gate cannot listen");
    port_ = ntohs(at.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~Gate() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& t : relays_) t.join();
    ::close(listener_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  std::uint16_t port() const { return port_; }
  bool holding() const { return held_ == 1; }
  bool dropped() const { return held_ == 2; }  // the held connection's other end closed it
  int relayed() const { return relayed_; }

 private:
  void accept_loop() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      relays_.emplace_back([this, client] { serve(client); });
    }
  }

  static int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void serve(int client) {
    pollfd first{client, POLLIN, 0};
    while (!stop_ && ::poll(&first, 1, 100) == 0) {
    }
    char peek = 0;
    if (stop_ || ::recv(client, &peek, 1, MSG_PEEK) <= 0) {  // closed unspoken: one of kova's probes
      ::close(client);
      return;
    }
    int expected = 0;
    if (held_.compare_exchange_strong(expected, 1)) {
      // Held: what it says is taken and never answered, until its other end goes.
      char buffer[4096];
      for (;;) {
        pollfd p{client, POLLIN, 0};
        if (stop_) break;
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::recv(client, buffer, sizeof buffer, 0) <= 0) {
          held_ = 2;
          break;
        }
      }
      ::close(client);
      return;
    }
    const int portal = connect_to(portal_port_);
    if (portal >= 0) {
      ++relayed_;
      relay_bytes(client, portal, &stop_);
      ::close(portal);
    }
    ::close(client);
  }

  std::uint16_t portal_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};  // 0 none yet, 1 holding, 2 dropped by its other end
  std::atomic<int> relayed_{0};
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::thread accepting_;
};

TEST(NetworkChange, APortalLoadThatTheNetworkChangeDroppedIsMadeAgainAndThePortalShown) {
  TestInterface interface;
  TempFolder bin("kova-network-change");
  TestPortal portal{PortalOptions{.pages = {{"index.html", kTestPortalPage}}}};
  Gate gate(portal.https_port());
  LaunchOptions options = kova_through_fake_tunnel(bin.path(), portal);
  options.env["KOVA_FAKE_PORTAL"] = "127.0.0.1:" + std::to_string(gate.port());
  LaunchedProgram app(options);
  portal.install_ca(app.home());
  clear_keyring();
  app.start();
  CdpClient page = app.attach(url_contains(kSetupUrl), 30s);
  page.wait_for("typeof window.kova === 'object' && !document.getElementById('setup').hidden", 30s);
  page.call("Network.enable");
  page.evaluate("kova.saveConfig(" + js(wireguard_config("127.0.0.2:51820")) + ").then(() => { kova.connect(); })");

  // The engine's first connection to the portal is held; the network changes under it.
  ASSERT_TRUE(eventually([&] { return gate.holding(); }, 60s)) << read_text(wireproxy_record(bin.path()));
  interface.add_address("10.78.0.3/32");
  ASSERT_TRUE(eventually([&] { return gate.dropped(); }, 30s)) << "the engine kept its connection";

  // The load ended with the network change...
  bool network_changed = false;
  while (!network_changed) {
    const json failed = page.wait_for_event("Network.loadingFailed", 30s);
    network_changed =
        failed.value("type", "") == "Document" && failed.value("errorText", "") == "net::ERR_NETWORK_CHANGED";
  }
  // ...and the portal is shown in the end, through the tunnel.
  page.wait_for("location.href === " + js(kPortalUrl) + " && document.title === 'Test portal'", 60s);
  EXPECT_GE(gate.relayed(), 1);
  app.stop();
  clear_keyring();
}

}  // namespace
}  // namespace kova::test
