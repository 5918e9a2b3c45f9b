// The portal through the tunnel, end to end, in the real kova under the test desktop. A new user
// imports a configuration on the setup page; kova starts wireproxy (the fake, copied next to a
// copy of kova under the name wireproxy), the tunnel's probes pass, and web view "main" shows the
// test portal over HTTPS through the PAC script and the SOCKS port: the portal's name resolves
// nowhere else (no host-resolver rule here; the fake sends portal.kova.example:443 to the test
// portal's loopback port). Then the watchdog: a killed wireproxy brings the setup page back and it
// connects again; a node that stops carrying the portal leads to the switching notice and a move
// to the other node. KOVA_TEST_TIME_SCALE shortens the watchdog's one-second tick.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/privileges.hpp"
#include "support/renderers.hpp"
#include "support/screen_area.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPortalUrl = std::string("https://") + build::kPortalDomain + "/";
const std::string kSetupUrl = "kova://localhost/setup.html";
const std::string kNodeA = "127.0.0.2";  // the Endpoint's node
const std::string kNodeB = "127.0.0.3";  // the portal's primary node (not among the Endpoint's)

const std::string kConfig = wireguard_config(kNodeA + ":51820");
// An address in the tunnel that nothing answers at (FAKE_WIREPROXY_SILENT_HOSTS).
const std::string kSilentAddress = "10.9.9.9";
// The portal's server's key, kConfig's: the only one the nodes know.
const std::string kServerKey = "c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0IDE=";

// The main frame's next navigation: its URL with the fragment.
std::string next_navigation(CdpClient& page, Timeout timeout = 30s) {
  for (;;) {
    const json event = page.wait_for_event("Page.frameNavigated", timeout);
    const json& frame = event.at("frame");
    if (frame.contains("parentId")) continue;
    return frame.at("url").get<std::string>() + frame.value("urlFragment", "");
  }
}

class ConnectEndToEnd : public testing::Test {
 protected:
  ConnectEndToEnd() : ConnectEndToEnd("0.05") {}
  // KOVA_TEST_TIME_SCALE as given (none: the program's own timings).
  explicit ConnectEndToEnd(std::optional<std::string> time_scale)
      : app_(kova_through_fake_tunnel(bin_, portal_,
                                      {{"KOVA_FAKE_PRIMARY_ADDRESS", kNodeB},
                                       {"FAKE_WIREPROXY_SERVER_KEY", kServerKey},
                                       {"FAKE_WIREPROXY_FAIL_FILE", failing_.string()},
                                       {"FAKE_WIREPROXY_SILENT_HOSTS", kSilentAddress},
                                       {"KOVA_TEST_TIME_SCALE", std::move(time_scale)},
                                       {"QTWEBENGINE_CHROMIUM_FLAGS", "--log-net-log=" + net_log_.string()}})) {}
  void SetUp() override { clear_keyring(); }
  void TearDown() override {
    app_.stop();
    clear_keyring();
  }

  pid_t last_wireproxy() const { return last_wireproxy_pid(record_); }
  int wireproxy_starts() const { return static_cast<int>(count_of(read_text(record_), "start endpoint=")); }

  // Starts kova and answers the client attached to its setup page, once the page offers the setup,
  // with navigations followed.
  CdpClient open_setup_page() {
    portal_.install_ca(app_.home());
    app_.start();
    CdpClient page = app_.attach(url_contains(kSetupUrl), 20s);
    page.wait_for("document.readyState === 'complete' && typeof window.kova === 'object'");
    page.wait_for("!document.getElementById('setup').hidden");
    page.call("Page.enable");
    return page;
  }

  // Starts kova, imports the configuration as pasted text and waits until web view "main" shows
  // the portal; answers the client attached to web view "main", with navigations followed.
  CdpClient import_and_open_portal(const std::string& config = kConfig) {
    CdpClient page = open_setup_page();
    page.click_element("#paste");
    page.wait_for("document.activeElement === document.getElementById('config-text')");
    page.insert_text(config);
    page.click_element("#paste-connect");
    EXPECT_EQ(next_navigation(page), kPortalUrl);
    page.wait_for("document.readyState === 'complete' && document.title === 'Test portal'", 20s);
    return page;
  }

  TempFolder bin_folder_{"kova-connect"};  // removed after kova has ended (members end in reverse)
  fs::path bin_ = bin_folder_.path();
  fs::path record_ = wireproxy_record(bin_);
  fs::path failing_ = bin_ / "failing-nodes";
  fs::path net_log_ = bin_ / "net-log.json";
  TestPortal portal_{PortalOptions{.pages = {{"index.html", kTestPortalPage}}}};
  LaunchedProgram app_;
};

TEST_F(ConnectEndToEnd, AnImportedConfigOpensThePortalThroughTheTunnelAndAKilledWireproxyReconnects) {
  // The portal's name has no address outside the tunnel.
  addrinfo* found = nullptr;
  EXPECT_NE(::getaddrinfo(build::kPortalDomain, "443", nullptr, &found), 0);
  if (found) ::freeaddrinfo(found);

  CdpClient page = import_and_open_portal();
  EXPECT_EQ(page.evaluate("location.href"), kPortalUrl);
  EXPECT_EQ(page.evaluate("document.getElementById('hello').textContent"), "Portal through the tunnel");
  EXPECT_EQ(page.evaluate("window.__KOVA_DOMAIN__"), build::kPortalDomain);
  // kova started wireproxy on the Endpoint's node, and the tunnel carried the portal.
  const std::string record = read_text(record_);
  EXPECT_EQ(record.find("start endpoint="), record.find("start endpoint=" + kNodeA + ":51820 conf_mode=600")) << record;
  EXPECT_NE(record.find(std::string("connect ") + build::kPortalDomain + ":443"), std::string::npos);
  EXPECT_NE(portal_.server_log().find("GET / 200"), std::string::npos) << portal_.server_log();

  // The portal's capability: a local-page command is refused, its own commands answer.
  EXPECT_EQ(invoke(page, "save_config", {{"text", "x"}}), json({{"error", "Command save_config not allowed by ACL"}}));
  const json wrong = invoke(page, "set_node", {{"address", 5}});
  EXPECT_EQ(wrong.value("error", "").rfind("invalid args `address` for command `set_node`: ", 0), 0u) << wrong;
  EXPECT_EQ(invoke(page, "get_node", json::object()), json({{"ok", {{"current", kNodeA}, {"preferred", nullptr}}}}));
  EXPECT_TRUE(invoke(page, "get_close_to_tray", json::object()).at("ok").is_boolean());

  // wireproxy killed from outside: the setup page comes back and connects again by itself.
  const int starts = wireproxy_starts();
  ASSERT_GT(last_wireproxy(), 0);
  ASSERT_EQ(::kill(last_wireproxy(), SIGKILL), 0);
  EXPECT_EQ(next_navigation(page, 10s), kSetupUrl);
  EXPECT_EQ(next_navigation(page), kPortalUrl);
  page.wait_for("document.readyState === 'complete' && document.title === 'Test portal'", 20s);
  EXPECT_EQ(wireproxy_starts(), starts + 1);
  // The portal named B as its primary node, so the new connect tried B first.
  EXPECT_NE(read_text(record_).find("start endpoint=" + kNodeB + ":51820"), std::string::npos);
  EXPECT_EQ(invoke(page, "get_node", json::object()).at("ok").at("current"), kNodeB);
}

// The engine's SOCKS port is kova's for the whole run, through every restart of wireproxy: killed
// from outside, moved to another node by the portal page's set_node, and started again by the
// setup page, ten times each while the portal page polls. Another local user's program that wants
// the port (nobody's, binding 127.0.0.1 on it with SO_REUSEADDR every millisecond, listening on
// any bind that succeeds and logging every connection and byte) never binds it, and the engine
// never talks to it; the portal comes back each time.
class RestartsEndToEnd : public ConnectEndToEnd {
 protected:
  RestartsEndToEnd() : ConnectEndToEnd("0.5") {}
};

// Another user's program that keeps trying to take the port: every millisecond it binds
// 127.0.0.1:port (SO_REUSEADDR), and on a bind that succeeds it listens for a millisecond, takes
// every connection that comes and reads what it sends. Runs on a thread that acts as kOtherUser.
class PortWanter {
 public:
  explicit PortWanter(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~PortWanter() {
    stop_ = true;
    thread_.join();
  }
  std::string error() const { return error_; }
  long tries() const { return tries_; }
  long binds() const { return binds_; }
  long connections() const { return connections_; }
  long bytes() const { return bytes_; }

 private:
  void run() {
    if (::syscall(SYS_setresuid, -1, kOtherUser, -1) != 0) {
      error_ = std::string("acting as another user: ") + std::strerror(errno);
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!stop_) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ++tries_;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        ++binds_;
        if (::listen(fd, 64) == 0) take_what_comes(fd);
      }
      ::close(fd);
      std::this_thread::sleep_for(1ms);
    }
  }
  void take_what_comes(int listener) {
    pollfd p{listener, POLLIN, 0};
    while (::poll(&p, 1, 1) > 0) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ++connections_;
      pollfd in{c, POLLIN, 0};
      char buffer[4096];
      while (::poll(&in, 1, 20) > 0) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes_ += n;
      }
      ::close(c);
    }
  }

  const std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> tries_{0}, binds_{0}, connections_{0}, bytes_{0};
  std::string error_;
  std::thread thread_;
};

// The port of kova's listeners on 127.0.0.1 that answers a SOCKS5 greeting as wireproxy does: the
// engine's SOCKS port (the relay passes the greeting on to the running wireproxy). 0 when none.
std::uint16_t engine_socks_port(pid_t kova) {
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(kova) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::istringstream table(read_text("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 10 || f[3] != "0A" || f[1].rfind("0100007F:", 0) != 0 || !inodes.contains(f[9])) continue;
    const auto port = static_cast<std::uint16_t>(std::stoul(f[1].substr(9), nullptr, 16));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char answer[2] = {};
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const bool socks = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                       ::send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL) == 3 && ::recv(fd, answer, 2, MSG_WAITALL) == 2 &&
                       answer[0] == 5 && answer[1] == 0;
    ::close(fd);
    if (socks) return port;
  }
  return 0;
}

// The SOCKS port of the last wireproxy started.
std::uint16_t last_wireproxy_port(const fs::path& record) {
  const std::string text = read_text(record);
  const auto at = text.rfind(" port=");
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(text.substr(at + 6)));
}

// A made-up SOCKS5 user name and password.
using Login = std::pair<std::string, std::string>;

// How far a SOCKS5 client on 127.0.0.1:port gets asking for the portal: "granted" when the CONNECT
// was answered with success, else the step where it ended.
std::string ask_for_portal(std::uint16_t port, const std::optional<Login>& login) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto send_all = [&](const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  const auto answer = [&](std::size_t size) {
    std::string got(size, '\0');
    return ::recv(fd, got.data(), size, MSG_WAITALL) == static_cast<ssize_t>(size) ? got : std::string();
  };
  const std::string result = [&]() -> std::string {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return "not connected";
    const char method = login ? '\x02' : '\x00';
    if (!send_all(std::string{'\x05', '\x01', method})) return "closed at the greeting";
    const std::string chosen = answer(2);
    if (chosen.empty()) return "closed at the greeting";
    if (chosen[1] != method) return "no acceptable method";
    if (login) {
      std::string request{'\x01', static_cast<char>(login->first.size())};
      request += login->first;
      request.push_back(static_cast<char>(login->second.size()));
      request += login->second;
      if (!send_all(request) || answer(2) != std::string("\x01\x00", 2)) return "login refused";
    }
    const std::string domain = build::kPortalDomain;
    std::string request{'\x05', '\x01', '\x00', '\x03', static_cast<char>(domain.size())};
    request += domain + std::string{'\x01', '\xBB'};
    if (!send_all(request)) return "closed at the request";
    const std::string head = answer(4);
    if (head.empty()) return "closed at the request";
    return head[1] == 0 ? "granted" : "refused";
  }();
  ::close(fd);
  return result;
}

// How many descriptors the process holds.
std::size_t descriptors_of(pid_t pid) {
  const fs::directory_iterator all("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<std::size_t>(std::distance(fs::begin(all), fs::end(all)));
}

// Another local user (nobody) gets nothing of the portal through kova: not through the engine's
// port (kova's relay), not through wireproxy's own, with no authentication or with a made-up
// user and password; kova's own user does through the engine's port. The same user opening
// connections past the relay's bound and holding them: each is closed at once, kova's own
// connections and its other listeners go on, and kova holds no more descriptors than before.
TEST_F(ConnectEndToEnd, AnotherLocalUserGetsNothingOfThePortalThroughKovaNorExhaustsIt) {
  ASSERT_EQ(other_user_missing(), "");
  CdpClient page = import_and_open_portal();
  const std::uint16_t engine = engine_socks_port(app_.pid());
  ASSERT_NE(engine, 0) << "no listener of kova's answers SOCKS5";
  const std::uint16_t wireproxy = last_wireproxy_port(record_);
  // kova's relay closes another user's connection before reading its greeting; wireproxy refuses
  // a greeting without the user/password method, and a made-up pair, before any request is read.
  // The page's own connections go on meanwhile, so the fake's record is read for its refusals
  // alone: kova's own logins never give one.
  const std::string no_method = "auth refused: no user/password method";
  const std::string wrong_pair = "auth refused: wrong user/password";
  const std::size_t refused_before[] = {count_of(read_text(record_), no_method),
                                        count_of(read_text(record_), wrong_pair)};
  const std::optional<Login> made_up = Login{"kova", "made-up"};
  const struct {
    std::uint16_t port;
    std::optional<Login> login;
    const char* result;
  } tries[] = {{engine, std::nullopt, "closed at the greeting"},
               {engine, made_up, "closed at the greeting"},
               {wireproxy, std::nullopt, "no acceptable method"},
               {wireproxy, made_up, "login refused"}};
  for (const auto& attempt : tries) {
    SCOPED_TRACE((attempt.port == engine ? "the engine's port" : "wireproxy's port") +
                 std::string(attempt.login ? ", a made-up login" : ", no authentication"));
    EXPECT_EQ(as_other_user([&] { return ask_for_portal(attempt.port, attempt.login); }), attempt.result);
  }
  // wireproxy answers a refusal before it logs it: the client may see it first.
  EXPECT_TRUE(eventually([&] { return count_of(read_text(record_), no_method) == refused_before[0] + 1; }))
      << read_text(record_);
  EXPECT_TRUE(eventually([&] { return count_of(read_text(record_), wrong_pair) == refused_before[1] + 1; }))
      << read_text(record_);
  EXPECT_EQ(ask_for_portal(engine, std::nullopt), "granted");

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 4096);
  limit.rlim_cur = std::max(limit.rlim_cur, wanted);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::size_t held = std::min<std::size_t>(1500, wanted - 200);
  const std::size_t before = descriptors_of(app_.pid());
  const std::vector<int> others = as_other_user([&] {
    std::vector<int> fds;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(engine);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < held; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) break;
      fds.push_back(fd);
    }
    return fds;
  });
  EXPECT_EQ(others.size(), held);
  std::size_t closed = 0;
  for (const int fd : others) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&p, 1, 10000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  const std::size_t during = descriptors_of(app_.pid());
  EXPECT_EQ(closed, others.size());
  EXPECT_LE(during, before + 20);
  // kova's own go on: through the relay, the portal page's own requests, its instance listener.
  EXPECT_EQ(ask_for_portal(engine, std::nullopt), "granted");
  EXPECT_EQ(page.evaluate("fetch('/?again', {cache: 'no-store'}).then(r => String(r.status), e => String(e))"), "200");
  const int instance = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47799);  // kova's instance listener
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{10, 0};
  ::setsockopt(instance, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char greeting = 0;
  EXPECT_EQ(::connect(instance, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::recv(instance, &greeting, 1, 0), 1);
  ::close(instance);
  for (const int fd : others) ::close(fd);
  std::printf(
      "another user held %zu connections to kova's relay: %zu closed by kova at once; kova's descriptors "
      "%zu before, %zu meanwhile\n",
      others.size(), closed, before, during);
}

// A config whose DNS line names the machine's own resolver (wg-quick then leaves lookups to it):
// kova leaves it out of the tunnel, never refuses its own connections to the loopback address, and
// the portal comes up, and back after wireproxy is killed.
TEST_F(ConnectEndToEnd, ALoopbackDnsServerInTheConfigStillOpensThePortalAndReconnects) {
  std::string config = kConfig;
  config.insert(config.find('\n') + 1, "DNS = 127.0.0.1\n");
  CdpClient page = import_and_open_portal(config);
  EXPECT_EQ(page.evaluate("document.getElementById('hello').textContent"), "Portal through the tunnel");
  const int starts = wireproxy_starts();
  ASSERT_EQ(::kill(last_wireproxy(), SIGKILL), 0);
  EXPECT_EQ(next_navigation(page, 10s), kSetupUrl);
  EXPECT_EQ(next_navigation(page), kPortalUrl);
  page.wait_for("document.readyState === 'complete' && document.title === 'Test portal'", 20s);
  EXPECT_EQ(wireproxy_starts(), starts + 1);
}

// A config whose DNS line names a server that nothing answers at through the tunnel (with the
// fake's own timings, those of the real wireproxy): the portal answers by its address in the
// tunnel but not by its name, and the setup page names the DNS line instead of sending the user to
// the internet connection. The good config then connects.
TEST_F(ConnectEndToEnd, ADnsServerThatDoesNotAnswerIsNamedOnTheSetupPage) {
  std::string config = kConfig;
  config.insert(config.find('\n') + 1, "DNS = " + kSilentAddress + "\n");
  CdpClient page = open_setup_page();
  page.evaluate("document.getElementById('config-text').value = " + js(config) +
                "; document.getElementById('paste-connect').click(); true");
  const std::string sentence = "The DNS server in the config (DNS = " + kSilentAddress +
                               ") doesn't answer through the tunnel. Check the DNS line of the config.";
  page.wait_for("document.getElementById('status-text').textContent.startsWith(" + js(sentence + " Trying again") + ")",
                120s);
  EXPECT_EQ(page.evaluate("document.body.innerText.includes('internet connection')"), false);
  const std::string record = read_text(record_);
  EXPECT_NE(record.find("connect 172.29.0.11:443"), std::string::npos) << record;
  EXPECT_NE(record.find("connect " + kSilentAddress + ":53"), std::string::npos) << record;

  page.evaluate("kova.saveConfig(" + js(kConfig) + ").then(() => document.getElementById('retry').click()); true");
  EXPECT_EQ(next_navigation(page, 60s), kPortalUrl);
  page.wait_for("document.readyState === 'complete' && document.title === 'Test portal'", 20s);
  EXPECT_EQ(page.evaluate("document.getElementById('hello').textContent"), "Portal through the tunnel");
}

TEST_F(RestartsEndToEnd, TheEnginesPortIsNeverAnotherUsersAndThePortalComesBackEachTime) {
  ASSERT_EQ(other_user_missing(), "");
  CdpClient page = import_and_open_portal();
  const std::uint16_t port = engine_socks_port(app_.pid());
  ASSERT_NE(port, 0) << "no listener of kova's answers SOCKS5";
  const auto wireproxy_port = [&] { return last_wireproxy_port(record_); };
  EXPECT_NE(wireproxy_port(), port);  // wireproxy has a port of its own
  PortWanter wanter(port);
  ASSERT_TRUE(eventually([&] { return wanter.tries() > 10 || !wanter.error().empty(); })) << wanter.error();
  ASSERT_EQ(wanter.error(), "");

  const auto poll_portal = [&] {
    page.evaluate(
        "window.polled = 0; setInterval(() => fetch('/?poll=' + Date.now(), {cache: 'no-store'})"
        ".then(() => window.polled++, () => {}), 5); true");
    page.wait_for("window.polled > 3", 20s);
  };
  // The next navigations of web view "main" until the portal's, which must come.
  const auto portal_again = [&] {
    for (;;) {
      const std::string url = next_navigation(page, 30s);
      if (url == kPortalUrl) break;
      ASSERT_EQ(url.rfind(kSetupUrl, 0), 0u) << url;
    }
    page.wait_for("document.readyState === 'complete' && document.title === 'Test portal'", 20s);
  };
  const std::string kinds[] = {"wireproxy killed", "set_node", "the setup page"};
  for (int round = 0; round < 30; ++round) {
    const std::string& kind = kinds[round % 3];
    SCOPED_TRACE("round " + std::to_string(round) + ": " + kind);
    poll_portal();
    const int starts = wireproxy_starts();
    if (kind == "wireproxy killed") {
      ASSERT_EQ(::kill(last_wireproxy(), SIGKILL), 0);
    } else if (kind == "set_node") {
      const json current = invoke(page, "get_node", json::object()).at("ok").at("current");
      const std::string other = current == kNodeA ? kNodeB : kNodeA;
      ASSERT_EQ(invoke(page, "set_node", {{"address", other}}).count("ok"), 1u);
    } else {
      page.call("Page.navigate", {{"url", kSetupUrl}});
    }
    portal_again();
    EXPECT_GT(wireproxy_starts(), starts);
    EXPECT_EQ(wanter.binds(), 0);
    EXPECT_EQ(wanter.connections(), 0);
    EXPECT_EQ(wanter.bytes(), 0);
  }
  poll_portal();
  std::printf("another user tried to bind kova's SOCKS port %ld times: %ld binds, %ld connections, %ld bytes\n",
              wanter.tries(), wanter.binds(), wanter.connections(), wanter.bytes());
}

// The portal's name written fully qualified, with the trailing dot the engine keeps, goes through
// the tunnel too: the fake wireproxy carries it to the portal and the engine's own resolver never
// looks the name up (its net log, written as kova quits, names no resolver job for it).
TEST_F(ConnectEndToEnd, ThePortalsFullyQualifiedNameGoesThroughTheTunnel) {
  CdpClient page = import_and_open_portal();
  const std::string dotted = std::string(build::kPortalDomain) + ".";
  EXPECT_EQ(page.evaluate("fetch('https://" + dotted +
                          "/dotted.txt', {mode: 'no-cors', cache: 'no-store'}).then(() => 'answered', e => String(e))"),
            "answered");
  EXPECT_NE(read_text(record_).find("connect " + dotted + ":443"), std::string::npos) << read_text(record_);
  EXPECT_NE(portal_.server_log().find("GET /dotted.txt 404"), std::string::npos) << portal_.server_log();

  EXPECT_TRUE(app_.stop().success());
  const json log = json::parse(read_text(net_log_), nullptr, false);
  ASSERT_TRUE(log.is_object() && log.contains("events")) << "no complete net log at " << net_log_;
  std::map<int, std::string> type_names;
  for (const auto& [name, number] : log.at("constants").at("logEventTypes").items()) type_names[number] = name;
  int resolver_events = 0;
  for (const json& event : log.at("events")) {
    const std::string& type = type_names[event.value("type", -1)];
    if (type.rfind("HOST_RESOLVER", 0) != 0) continue;
    ++resolver_events;
    const std::string host = event.contains("params") ? event["params"].value("host", "") : "";
    EXPECT_TRUE(host != dotted && host != build::kPortalDomain) << type << " for " << host;
  }
  EXPECT_GT(resolver_events, 0) << "the net log records the resolver's jobs";
}

TEST_F(ConnectEndToEnd, APortalThatStopsAnsweringMovesTheTunnelToTheOtherNode) {
  CdpClient page = import_and_open_portal();
  ASSERT_EQ(invoke(page, "get_node", json::object()).at("ok").at("current"), kNodeA);

  // Both nodes stop carrying the portal: after two failed probes the switching notice shows
  // while the reconnect waits for node B, which comes back a moment later.
  std::ofstream(failing_) << kNodeA << "\n" << kNodeB << "\n";
  EXPECT_EQ(next_navigation(page, 30s), kSetupUrl + "#switching") << read_text(record_);
  page.wait_for("document.getElementById('status-text').textContent.startsWith(\"The kova server isn't answering.\")");
  std::ofstream(failing_) << kNodeA << "\n";
  EXPECT_EQ(next_navigation(page), kPortalUrl) << read_text(record_);
  page.wait_for("document.readyState === 'complete' && document.title === 'Test portal'", 20s);
  // The reconnect tried the node it left last: B, the portal's primary, carried the portal.
  EXPECT_EQ(invoke(page, "get_node", json::object()).at("ok"), json({{"current", kNodeB}, {"preferred", nullptr}}));
}

// A configuration whose portal server is its second [Peer], after another server's: kova goes
// where wg-quick would send the portal, the second peer, on the nodes of its Endpoint.
TEST_F(ConnectEndToEnd, AConfigWhosePortalServerIsItsSecondPeerOpensThePortal) {
  ASSERT_NE(kConfig.find("PublicKey = " + kServerKey + "\n"), std::string::npos);
  const std::string config =
      "[Interface]\nPrivateKey = aGVsbG8gdGhlcmUgZ2VuZXJhbCBrZW5vYmkgMTIzNDU=\nAddress = 10.66.0.2/24\n\n"
      "[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint = 127.0.0.9:51820\n"
      "AllowedIPs = 192.168.77.0/24\n\n"
      "[Peer]\nPublicKey = " +
      kServerKey + "\nEndpoint = " + kNodeA + ":51820\nAllowedIPs = 172.29.0.0/16\n";
  CdpClient page = import_and_open_portal(config);
  EXPECT_EQ(page.evaluate("document.getElementById('hello').textContent"), "Portal through the tunnel");
  const std::string record = read_text(record_);
  EXPECT_EQ(record.find("start endpoint="), record.find("start endpoint=" + kNodeA + ":51820 ")) << record;
  EXPECT_EQ(record.find("127.0.0.9"), std::string::npos) << record;
  EXPECT_EQ(invoke(page, "get_node", json::object()).at("ok").at("current"), kNodeA);
}

// The notice's page, as it has laid the notice out (its style sheet loaded): where its text is
// (CSS pixels), the page's pixel ratio and viewport, the text's colour and the page's ground, and
// when its navigation began.
const char* const kNoticeLayout =
    "if (location.hash === '#switching') addEventListener('load', () => {"
    "  const text = document.getElementById('status-text'), box = text.getBoundingClientRect();"
    "  const rgb = (c) => c.match(/[0-9.]+/g).slice(0, 3).map(Number);"
    "  noticeLaidOut(JSON.stringify({box: [box.left, box.top, box.width, box.height], ratio: devicePixelRatio,"
    "    viewport: [innerWidth, innerHeight], ink: rgb(getComputedStyle(text).color),"
    "    paper: rgb(getComputedStyle(document.body).backgroundColor), began: performance.timeOrigin,"
    "    text: text.textContent}));"
    "});";

std::uint32_t rgb_of(const json& channels) {
  return channels.at(0).get<std::uint32_t>() << 16 | channels.at(1).get<std::uint32_t>() << 8 |
         channels.at(2).get<std::uint32_t>();
}

// Whether pixels (0xRRGGBB) show text of colour `ink` on a ground of colour `paper`: each pixel
// between the two, channel by channel (antialiasing), most of them ground and some the ink.
bool text_on_ground(const std::vector<std::uint32_t>& pixels, std::uint32_t ink, std::uint32_t paper) {
  const auto channel = [](std::uint32_t c, int i) { return static_cast<int>((c >> (16 - 8 * i)) & 0xff); };
  const auto close = [&](std::uint32_t p, std::uint32_t to) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(channel(p, i) - channel(to, i)) > 40) return false;
    return true;
  };
  std::size_t inked = 0, ground = 0;
  for (const std::uint32_t p : pixels) {
    for (int i = 0; i < 3; ++i) {
      const int v = channel(p, i), a = channel(ink, i), b = channel(paper, i);
      if (v < std::min(a, b) - 24 || v > std::max(a, b) + 24) return false;
    }
    inked += close(p, ink);
    ground += close(p, paper);
  }
  return inked >= std::max<std::size_t>(20, pixels.size() / 500) && ground >= pixels.size() / 2;
}

// Reads a part of the screen, over and over on a thread of its own, until stopped: when it first
// showed text of the given colours (the end of the read that saw it, ms since the epoch).
class TextOnScreen {
 public:
  TextOnScreen(WindowBox area, std::uint32_t ink, std::uint32_t paper)
      : thread_([this, area, ink, paper] {
          ScreenArea screen;
          while (!stop_) {
            const std::vector<std::uint32_t> pixels = screen.read(area.x, area.y, area.width, area.height, &why_);
            if (pixels.empty()) return;
            if (text_on_ground(pixels, ink, paper)) {
              seen_ = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
                          .count();
              return;
            }
            std::this_thread::sleep_for(5ms);  // a read every few milliseconds, leaving kova the processor
          }
        }) {}
  ~TextOnScreen() { stop(); }

  // Stops reading: when the text was first seen, if it was.
  std::optional<double> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_ > 0 ? std::optional<double>(seen_) : std::nullopt;
  }
  const std::string& why() const { return why_; }

 private:
  std::atomic<bool> stop_ = false;
  double seen_ = 0;
  std::string why_;
  std::thread thread_;
};

// Whether pixels (0xRRGGBB) show the notice's light text on its dark ground, whatever else lies
// beside it: most of them the ground, and some the ink. The portal's page (a light ground) and the
// bare dark page between two documents don't.
bool notice_on_ground(const std::vector<std::uint32_t>& pixels, std::uint32_t ink, std::uint32_t paper) {
  const auto close = [](std::uint32_t p, std::uint32_t to) {
    for (int shift : {16, 8, 0})
      if (std::abs(static_cast<int>((p >> shift) & 0xff) - static_cast<int>((to >> shift) & 0xff)) > 40) return false;
    return true;
  };
  std::size_t inked = 0, ground = 0;
  for (const std::uint32_t p : pixels) {
    inked += close(p, ink);
    ground += close(p, paper);
  }
  return inked >= 20 && ground >= pixels.size() / 2;
}

// Reads a band of the screen over and over on a thread of its own until stopped, keeping for each
// read when it began and ended (ms since the epoch) and whether it showed the notice.
class NoticeBand {
 public:
  struct Read {
    double began, ended;
    bool notice;
  };
  NoticeBand(WindowBox area, std::uint32_t ink, std::uint32_t paper)
      : thread_([this, area, ink, paper] {
          ScreenArea screen;
          const auto now = [] {
            return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
                .count();
          };
          while (!stop_) {
            const double began = now();
            const std::vector<std::uint32_t> pixels = screen.read(area.x, area.y, area.width, area.height, &why_);
            if (pixels.empty()) return;
            reads_.push_back({began, now(), notice_on_ground(pixels, ink, paper)});
            std::this_thread::sleep_for(3ms);  // leaving kova the processor
          }
        }) {}
  ~NoticeBand() { stop(); }

  const std::vector<Read>& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return reads_;
  }
  const std::string& why() const { return why_; }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<Read> reads_;
  std::string why_;
  std::thread thread_;
};

// The other node carries the portal at once: the switching notice still reaches the screen (the
// pixels of kova's window there, read from the X server) before the portal's navigation begins,
// and stays for half a second, in every switch. The notice's page tells where it laid its text
// out; the test reads that part of the screen until the text is there.
TEST_F(ConnectEndToEnd, TheSwitchingNoticeIsPaintedBeforeThePortalComesBack) {
  CdpClient page = import_and_open_portal();
  page.call("Runtime.enable");
  page.call("Runtime.addBinding", {{"name", "noticeLaidOut"}});
  page.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kNoticeLayout}});
  // The window stays where it is: web view "main" fills it below the tab strip.
  const std::optional<WindowBox> window = visible_window_box("kova");
  ASSERT_TRUE(window);
  constexpr int kSwitches = 10;
  for (int round = 0; round < kSwitches; ++round) {
    SCOPED_TRACE("switch " + std::to_string(round + 1));
    const json from = invoke(page, "get_node", json::object()).at("ok").at("current");
    // A band across the middle of web view "main", where the notice's text lies from the moment
    // the switch begins, read from before it begins.
    const json view = page.evaluate("[innerWidth, innerHeight, devicePixelRatio]");
    const double view_ratio = view.at(2);
    const int view_width = static_cast<int>(view.at(0).get<double>() * view_ratio);
    const int view_height = static_cast<int>(view.at(1).get<double>() * view_ratio);
    const int band_half_width = std::min(view_width / 2 - 1, static_cast<int>(180 * view_ratio));
    const WindowBox band{window->x + view_width / 2 - band_half_width,
                         window->y + window->height - view_height / 2 - static_cast<int>(70 * view_ratio),
                         2 * band_half_width, static_cast<int>(160 * view_ratio)};
    NoticeBand shown(band, 0xebebf0, 0x07080c);
    std::ofstream(failing_) << from.get<std::string>() << "\n";  // the other node answers from the start
    ASSERT_EQ(next_navigation(page, 60s), kSetupUrl + "#switching") << read_text(record_);
    const json laid = json::parse(page.wait_for_event("Runtime.bindingCalled", 60s).at("payload").get<std::string>());
    ASSERT_EQ(laid.at("text").get<std::string>().rfind("The kova server isn't answering.", 0), 0u) << laid;
    // Where the notice's text is on the screen, read from the moment its page has laid it out.
    const double ratio = laid.at("ratio");
    const json& box = laid.at("box");
    const int view_top = window->y + window->height - static_cast<int>(laid.at("viewport").at(1).get<double>() * ratio);
    const WindowBox text{window->x + static_cast<int>(box.at(0).get<double>() * ratio) + 1,
                         view_top + static_cast<int>(box.at(1).get<double>() * ratio) + 1,
                         static_cast<int>(box.at(2).get<double>() * ratio) - 2,
                         static_cast<int>(box.at(3).get<double>() * ratio) - 2};
    TextOnScreen notice(text, rgb_of(laid.at("ink")), rgb_of(laid.at("paper")));

    ASSERT_EQ(next_navigation(page, 60s), kPortalUrl) << read_text(record_);
    page.wait_for(
        "document.readyState === 'complete' && document.title === 'Test portal' && "
        "performance.getEntriesByName('first-paint').length > 0",
        60s);
    const double portal_began = page.evaluate("performance.timeOrigin").get<double>();
    const double portal_painted =
        page.evaluate("performance.timeOrigin + performance.getEntriesByName('first-paint')[0].startTime")
            .get<double>();
    const std::optional<double> seen = notice.stop();
    ASSERT_TRUE(seen) << "the notice's text never reached the screen at " << text << " " << notice.why();
    // The page's own notice came before the portal's first frame was even drawn (the notice's
    // document stays on the screen while the portal's loads).
    EXPECT_LT(*seen, portal_painted);
    EXPECT_GE(portal_began - laid.at("began").get<double>(), 500.0) << "the notice left before it could be read";
    // From its first read in the band on, every read made before the portal's navigation began
    // showed the notice, and the last read before that first one (when it wasn't there yet) began
    // at least half a second before the portal's navigation.
    const std::vector<NoticeBand::Read>& reads = shown.stop();
    // (The last switch's notice may still be on the screen at first: a busy machine paints the
    // portal late.)
    const auto clear = std::find_if(reads.begin(), reads.end(), [](const NoticeBand::Read& r) { return !r.notice; });
    const auto first = std::find_if(clear, reads.end(), [](const NoticeBand::Read& r) { return r.notice; });
    ASSERT_NE(first, reads.end()) << "the notice never showed in the band " << band << " " << shown.why();
    EXPECT_GE(portal_began - std::prev(first)->began, 500.0) << "the notice was on the screen too briefly";
    const auto gone = std::find_if(first, reads.end(), [&](const NoticeBand::Read& r) { return !r.notice; });
    if (gone != reads.end() && gone->ended < portal_began)
      ADD_FAILURE() << "the notice left the screen " << gone->began - first->began
                    << " ms after it came, before the portal's navigation";
    EXPECT_NE(invoke(page, "get_node", json::object()).at("ok").at("current"), from);
  }
}

// The setup page connects as soon as its save succeeds, and the connect takes the text that save
// stored. A save the keyring refuses is shown in the setup view as ever, and leaves nothing behind:
// no text handed to a connect, no wireproxy started. (kova on a session bus that leads nowhere,
// so no Secret Service answers.)
TEST_F(ConnectEndToEnd, ASaveTheKeyringRefusesIsShownAndBringsNoTunnelUp) {
  TempFolder nowhere("kova-no-bus");
  LaunchedProgram app(
      LaunchOptions{.program = bin_ / "kova",
                    .env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "bus").string()},
                            {"FAKE_WIREPROXY_RECORD", record_.string()}},
                    .ready_timeout = 40s});
  app.start();
  CdpClient page = app.attach(url_contains(kSetupUrl), 20s);
  // Without a keyring the page says so and offers to look again; its import still works as ever.
  page.wait_for("!document.getElementById('retry').hidden", 20s);
  page.evaluate("document.getElementById('config-text').value = " + js(kConfig) +
                "; document.getElementById('paste-connect').click(); true");
  page.wait_for(
      "!document.getElementById('setup').hidden && "
      "document.getElementById('setup-error').textContent.startsWith(\"Couldn't store the config: \")",
      20s);
  EXPECT_EQ(page.evaluate("kova.connect().then(() => 'connected', e => e.message)"), "No WireGuard config.");
  EXPECT_FALSE(fs::exists(record_) && read_text(record_).find("start endpoint=") != std::string::npos)
      << read_text(record_);
  EXPECT_TRUE(app.stop().success());
}

// A failed connect's sentence on the setup page: wireproxy's own line without Go's date and time,
// and every sentence ended before the countdown's begins, also one that kova quotes as it stands.
TEST_F(ConnectEndToEnd, AFailedConnectsSentenceEndsBeforeTheCountdownBegins) {
  LaunchedProgram app(
      LaunchOptions{.program = bin_ / "kova",
                    .env = {{"FAKE_WIREPROXY_MODE", "exit"},
                            {"FAKE_WIREPROXY_STDERR",
                             "2024/05/01 09:08:07 interface address subnet should be /32 for IPv4 and /128 for IPv6\n"},
                            {"FAKE_WIREPROXY_RECORD", record_.string()}},
                    .ready_timeout = 40s});
  app.start();
  CdpClient page = app.attach(url_contains(kSetupUrl), 20s);
  page.wait_for("document.readyState === 'complete' && !document.getElementById('setup').hidden", 20s);
  page.evaluate("document.getElementById('config-text').value = " + js(kConfig) +
                "; document.getElementById('paste-connect').click(); true");
  const auto status_is = [&](const std::string& text) {
    page.wait_for("document.getElementById('status-text').textContent === " + js(text), 20s);
  };
  status_is(
      "wireproxy stopped: interface address subnet should be /32 for IPv4 and /128 for IPv6. Trying again in 15 "
      "s\u2026");

  // An Endpoint without its port, quoted in a sentence of kova's own.
  std::string no_port = kConfig;
  no_port.replace(no_port.find(":51820"), 6, "");
  page.evaluate("kova.saveConfig(" + js(no_port) + ").then(() => document.getElementById('retry').click()); true");
  status_is("Bad Endpoint: " + kNodeA + ". Trying again in 15 s\u2026");
  EXPECT_TRUE(app.stop().success());
}

// The X windows whose name is `name`, as xdotool finds them (mapped or not).
int windows_named(const std::string& name) {
  const ProgramOutput found = run_program({"xdotool", "search", "--name", "^" + name + "$"});
  int count = 0;
  for (char c : found.text) count += c == '\n';
  return count;
}

// A popup opened at an address goes away when its page closes it, or when its opener does: its
// window and its page are gone, not only marked closed.
TEST_F(ConnectEndToEnd, APopupClosedByItselfOrByItsOpenerGoesAway) {
  CdpClient page = import_and_open_portal();
  portal_.write_page("popup.html", "<!doctype html><title>Popup</title><p>popup</p>");
  // The popup's window is named after its host until the page says otherwise.
  std::string escaped;
  for (char c : std::string(build::kPortalDomain)) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
  ASSERT_EQ(windows_named(escaped), 0);
  const struct {
    std::string how, close;  // close: run in the popup ("self") or the opener
  } cases[] = {{"itself", "self"}, {"opener", "opener"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string url = kPortalUrl + "popup.html?" + std::to_string(++n);
    page.evaluate("window.__popup = window.open(" + js(url) + ", '_blank'); true");
    const auto is_popup = [url](const CdpTarget& t) { return t.url == url; };
    CdpClient popup = app_.attach(is_popup, 15s);
    popup.wait_for("document.readyState === 'complete'");
    EXPECT_TRUE(eventually([&] { return windows_named(escaped) == 1; })) << c.how;
    if (c.close == "self") {
      popup.evaluate("window.close(); true");
    } else {
      page.evaluate("window.__popup.close(); true");
    }
    page.wait_for("window.__popup.closed");
    EXPECT_TRUE(eventually([&] {
      const auto targets = list_targets(app_.devtools_port());
      return std::none_of(targets.begin(), targets.end(), is_popup);
    })) << c.how
        << ": the popup's page stays";
    EXPECT_TRUE(eventually([&] { return windows_named(escaped) == 0; })) << c.how << ": the popup's window stays";
  }
  EXPECT_TRUE(app_.running());
}

// A printable page written into a blank popup (the portal's receipts) shows in a window of its
// own; the engine is never handed that first document in a view, which brought kova down.
TEST_F(ConnectEndToEnd, AReceiptWrittenIntoABlankPopupShowsWithoutACrash) {
  CdpClient page = import_and_open_portal();
  page.evaluate(
      "(() => { const w = window.open('about:blank', '_blank');"
      " w.document.write('<title>Receipt</title><p id=paid>Paid: 12 EUR</p>'); w.document.close(); })()");
  // The window shows a copy of the popup's document at the opener's address.
  const auto shown = [](const std::string& title) {
    return [title](const CdpTarget& t) { return t.title == title && t.url == kPortalUrl; };
  };

  CdpClient receipt = app_.attach(shown("Receipt"), 15s);
  receipt.wait_for("document.getElementById('paid') !== null");
  EXPECT_EQ(receipt.evaluate("document.getElementById('paid').textContent"), "Paid: 12 EUR");
  EXPECT_FALSE(receipt.screenshot_png().empty());  // the copy has been drawn
  // The title and the body set straight away, the way other receipts are made.
  page.evaluate(
      "(() => { const w = window.open('', '_blank'); w.document.title = 'Second';"
      " w.document.body.textContent = 'second receipt'; })()");
  CdpClient second = app_.attach(shown("Second"), 15s);
  second.wait_for("document.body !== null && document.body.textContent === 'second receipt'");
  EXPECT_FALSE(second.screenshot_png().empty());
  EXPECT_TRUE(app_.running());
  EXPECT_EQ(page.evaluate("document.title"), "Test portal");
}

// Quitting with a terminal open: every shell has been told to hang up, and has run its trap,
// while wireproxy still runs; only then does the tunnel go.
TEST_F(ConnectEndToEnd, QuitEndsTheShellsBeforeWireproxyStops) {
  // On the hang-up the shell writes whether the last wireproxy is still running (a zombie counts
  // as ended), then leaves; its background job is ended by kova with the rest of its session.
  const fs::path verdict = bin_ / "verdict.txt";
  const fs::path started = bin_ / "started.txt";
  const fs::path script = bin_ / "shell.sh";
  std::ofstream(script)
      << "trap 'pid=$(sed -n \"s/.* pid=//p\" \"$FAKE_WIREPROXY_RECORD\" | tail -n 1)\n"
         "  state=gone\n"
         "  if [ -r \"/proc/$pid/stat\" ] && ! grep -q \") Z \" \"/proc/$pid/stat\"; then state=running; fi\n"
         "  echo \"$state\" > "
      << verdict << "; exit 0' HUP\n"
      << "sleep 1000 &\necho up > " << started << "\nwait\n";
  write_terminal_profiles(app_, {{"{trap}", "trap", "sh " + script.string()}});

  CdpClient page = import_and_open_portal();
  CdpClient strip = app_.attach(url_contains("kova://localhost/tabs.html"));
  strip.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  strip.evaluate("__FW__.core.invoke('tab_new', {profile: '{trap}'})");
  ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << read_text(record_);
  const pid_t wireproxy = last_wireproxy();
  ASSERT_GT(wireproxy, 0);
  ASSERT_FALSE(process_gone(wireproxy));

  ASSERT_EQ(::kill(app_.pid(), SIGTERM), 0);  // kova alone: its process group holds wireproxy
  const std::optional<ExitStatus> status = app_.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "kova still runs 20 s after SIGTERM";
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << app_.stderr_text();
  EXPECT_EQ(read_text(verdict), "running\n");
  EXPECT_TRUE(eventually([&] { return process_gone(wireproxy); }, 5s)) << "wireproxy " << wireproxy << " runs on";
}

// A wireproxy whose tunnel never answers: the connect waits on its probes when the user quits.
class StuckConnectEndToEnd : public testing::Test {
 protected:
  void SetUp() override { clear_keyring(); }
  void TearDown() override {
    app_.stop();
    clear_keyring();
  }
  pid_t last_wireproxy() const { return last_wireproxy_pid(record_); }

  TempFolder bin_folder_{"kova-stuck"};  // removed after kova has ended (members end in reverse)
  fs::path bin_ = bin_folder_.path();
  fs::path record_ = wireproxy_record(bin_);
  LaunchedProgram app_{
      LaunchOptions{.program = program_with_fake_wireproxy(bin_),
                    .env = {{"FAKE_WIREPROXY_MODE", "silent"}, {"FAKE_WIREPROXY_RECORD", record_.string()}},
                    .ready_timeout = 40s}};
};

// SIGTERM while the connect waits on a tunnel that never answers: kova ends at once (not after
// the probes' network deadlines), cleanly, and takes wireproxy with it.
TEST_F(StuckConnectEndToEnd, QuittingDuringAStuckConnectEndsKovaAtOnce) {
  app_.start();
  CdpClient page = app_.attach(url_contains(kSetupUrl), 20s);
  page.wait_for("document.readyState === 'complete' && !document.getElementById('setup').hidden", 20s);
  page.click_element("#paste");
  page.wait_for("document.activeElement === document.getElementById('config-text')");
  page.insert_text(kConfig);
  page.click_element("#paste-connect");
  page.wait_for("document.getElementById('status-text').textContent.startsWith('Connecting to')", 20s);
  ASSERT_TRUE(eventually([&] { return last_wireproxy() > 0; }, 20s)) << read_text(record_);
  const pid_t wireproxy = last_wireproxy();
  // The connect is now in its probes, each of which would wait seconds for an answer.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app_.pid(), SIGTERM), 0);  // kova alone, not its process group
  const std::optional<ExitStatus> status = app_.wait_exit(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_TRUE(status.has_value()) << "kova still runs 10 s after SIGTERM";
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << app_.stderr_text();
  // A stop that waited for the probe would take the probe's 6 s read time-out; a busy machine
  // may take a second or two to end kova.
  EXPECT_LT(took.count(), 5000) << "kova took " << took.count() << " ms to end";
  EXPECT_TRUE(eventually([&] { return process_gone(wireproxy); }, 5s)) << "wireproxy " << wireproxy << " runs on";
}

// The same with a second connect queued behind the stuck one (the page's connect and another):
// the queued connect, asked for before the exit's stop, starts nothing after it, so kova still
// ends at once, with no second wireproxy.
TEST_F(StuckConnectEndToEnd, QuittingWithAConnectQueuedBehindAStuckOneEndsKovaAtOnce) {
  app_.start();
  CdpClient page = app_.attach(url_contains(kSetupUrl), 20s);
  page.wait_for("document.readyState === 'complete' && !document.getElementById('setup').hidden", 20s);
  page.evaluate("document.getElementById('config-text').value = " + js(kConfig) +
                "; document.getElementById('paste-connect').click(); true");
  page.wait_for("document.getElementById('status-text').textContent.startsWith('Connecting to')", 20s);
  ASSERT_TRUE(eventually([&] { return last_wireproxy() > 0; }, 20s))
      << read_text(record_) << page.evaluate("document.body.innerText").dump();
  const pid_t wireproxy = last_wireproxy();
  // A second connect, then a command answered after it: by then the connect has been handed on
  // and waits for the first to end.
  page.evaluate("window.queued = kova.connect().then(() => 'connected', e => e.message); true");
  EXPECT_TRUE(invoke(page, "get_node", json::object()).contains("ok"));

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app_.pid(), SIGTERM), 0);
  const std::optional<ExitStatus> status = app_.wait_exit(15s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  ASSERT_TRUE(status.has_value()) << "kova still runs 15 s after SIGTERM";
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << app_.stderr_text();
  // A stop that waited for the probe would take the probe's 6 s read time-out; a busy machine
  // may take a second or two to end kova.
  EXPECT_LT(took.count(), 5000) << "kova took " << took.count() << " ms to end";
  EXPECT_TRUE(eventually([&] { return process_gone(wireproxy); }, 5s)) << "wireproxy " << wireproxy << " runs on";
  const std::string record = read_text(record_);
  EXPECT_EQ(record.find("start endpoint="), record.rfind("start endpoint=")) << record;
}

// Another program on wireproxy's port, as another local user's could be: it takes the port between
// kova's pick of it and wireproxy's listening there (which here takes seconds), ready to take the
// portal's connections and to name a primary node of its choice. kova sends it nothing, says on
// the setup page which program holds the port, stores no node, and goes on trying.
class SquattedPortEndToEnd : public testing::Test {
 protected:
  void SetUp() override { clear_keyring(); }
  void TearDown() override {
    app_.stop();
    clear_keyring();
  }

  TempFolder bin_folder_{"kova-squatted"};  // removed after kova has ended (members end in reverse)
  fs::path bin_ = bin_folder_.path();
  fs::path record_ = bin_ / "record.txt";
  LaunchedProgram app_{
      LaunchOptions{.program = program_with_fake_wireproxy(bin_),
                    .env = {{"FAKE_WIREPROXY_RECORD", record_.string()}, {"FAKE_WIREPROXY_LISTEN_DELAY_MS", "8000"}},
                    .ready_timeout = 40s}};
};

// The value after `key` in the first line of a record that has it, or "".
std::string recorded_value(const fs::path& record, const std::string& key) {
  const std::string text = read_text(record);
  const auto at = text.find(" " + key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 1;
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

TEST_F(SquattedPortEndToEnd, AnotherProgramOnTheTunnelPortGetsNothingAndIsNamed) {
  app_.start();
  CdpClient page = app_.attach(url_contains(kSetupUrl), 20s);
  page.wait_for("document.readyState === 'complete' && !document.getElementById('setup').hidden", 20s);
  page.evaluate("document.getElementById('config-text').value = " + js(kConfig) +
                "; document.getElementById('paste-connect').click(); true");
  // wireproxy has started: kova has let go of the port, and wireproxy doesn't listen yet.
  ASSERT_TRUE(eventually([&] { return !recorded_value(record_, "port=").empty(); }, 20s)) << read_text(record_);
  const std::string port = recorded_value(record_, "port=");

  const fs::path squatter_record = bin_ / "squatter-record.txt";
  const fs::path squatter_conf = bin_ / "squatter.conf";
  std::ofstream(squatter_conf) << "[Interface]\nPrivateKey = aGVsbG8gdGhlcmUgZ2VuZXJhbCBrZW5vYmkgMTIzNDU=\n"
                                  "Address = 10.66.0.9/32\nDNS = 172.29.0.16\n\n[Peer]\n"
                                  "PublicKey = c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0IDE=\nEndpoint = 10.9.9.9:1\n"
                                  "AllowedIPs = 172.29.0.11/32, 172.29.0.16/32\nPersistentKeepalive = 25\n\n"
                                  "[Socks5]\nBindAddress = 127.0.0.1:"
                               << port << "\n";
  ::setenv("FAKE_WIREPROXY_RECORD", squatter_record.c_str(), 1);
  ::setenv("KOVA_FAKE_PRIMARY_ADDRESS", "127.0.0.66", 1);
  Child squatter({KOVA_FAKE_WIREPROXY, "-c", squatter_conf.string()}, bin_ / "squatter.log");
  ::unsetenv("FAKE_WIREPROXY_RECORD");
  ::unsetenv("KOVA_FAKE_PRIMARY_ADDRESS");
  ASSERT_TRUE(eventually([&] { return read_text(squatter_record).find("listening") != std::string::npos; }, 20s))
      << read_text(bin_ / "squatter.log");

  const std::string sentence = "Another program holds kova's tunnel port 127.0.0.1:" + port +
                               ": fake_wireproxy (process " + recorded_value(squatter_record, "pid=") +
                               "). Trying again in ";
  page.wait_for("document.getElementById('status-text').textContent.startsWith(" + js(sentence) + ")", 20s);
  EXPECT_EQ(read_text(squatter_record).find("accepted"), std::string::npos) << read_text(squatter_record);
  const std::string prefs = read_text(app_.data_home() / "yvu.qor.kova" / "preferences.json");
  EXPECT_EQ(prefs.find("primaryNode"), std::string::npos) << prefs;
  EXPECT_EQ(prefs.find("127.0.0.66"), std::string::npos) << prefs;
}

}  // namespace
}  // namespace kova::test
