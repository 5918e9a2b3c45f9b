// What kova's side adds to opening the portal: the time from the setup page's Connect to the
// portal's first paint, in the real kova with the fake wireproxy beside a copy of it (wireproxy's
// start, its two waits, the primary-node query, the navigation through the PAC script and the
// SOCKS port), against the same page loaded directly, without a tunnel, in a web view of
// fw_test_app of kova's size in the same run, a round of it before each of kova's so that both
// meet the same load: navigation start to first paint of a navigation to another site (as kova's
// from its setup page to the portal is). The page is served with "Cache-Control: no-store" both
// ways.
// Two figures for kova, from rounds taken in turn:
//   - as a user connects: "Paste config text", the text, the Connect button (a real click, timed
//     from the button's release, when the click happens), so that the page shows its progress
//     while the tunnel comes up;
//   - by calling the page's connect() directly, with the config stored beforehand.
// Then kova's own look at who listens on the tunnel port, which a connect makes several times
// between wireproxy's start and the portal's navigation: the kernel's socket diagnostics, against
// the /proc tables read in the same run.
// And the relay on the engine's SOCKS port (kova's own code: net::Relay with the route to a fake
// wireproxy, tunnel::wireproxy_route), against the same straight to wireproxy's port, rounds taken
// in turn: a bulk download of 256 MiB through the tunnel (the fake carries the portal's
// connection to a local server that sends the bytes), and a connection's set-up (connect, SOCKS
// greeting and CONNECT to the portal, to the CONNECT's answer), and 200 connections opened at once
// (each a download of 64 KiB; the median time from the start to a connection's last byte, and the
// time the relay's threads together were on a CPU for them, per connection: the figure a busy machine moves
// least). Through the relay a client speaks SOCKS5 without authentication, as the engine does,
// and the relay logs in to wireproxy; straight to wireproxy's port the client logs in itself.
// Run it inside the test desktop, in a network namespace of its own (kova binds fixed ports):
//   unshare -n bash -c 'ip link set lo up && bash scripts/test-session.sh build/bench/bench_connect [rounds]'
// (`bench_connect relay` measures the relay alone, without a desktop, `bench_connect at-once` only
// its 200 connections at once; BENCH_KOVA_PROGRAM=PATH
// measures another build of kova.)
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "core/relay.hpp"
#include "platform/graphics.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "support/cdp.hpp"
#include "support/launch.hpp"
#include "support/portal_fixture.hpp"
#include "tunnel/port_check.hpp"
#include "tunnel/socks5.hpp"
#include "tunnel/wireguard_config.hpp"
#include "tunnel/wireproxy.hpp"

using namespace kova::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kConfig =
    "[Interface]\nPrivateKey = aGVsbG8gdGhlcmUgZ2VuZXJhbCBrZW5vYmkgMTIzNDU=\nAddress = 10.66.0.2/32\n\n[Peer]\n"
    "PublicKey = c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0IDE=\nEndpoint = 127.0.0.2:51820\n";
const std::string kPage =
    "<!doctype html><html><head><title>Test portal</title></head><body><h1>Portal</h1><p>first paint</p></body></html>";
const std::string kPortalUrl = std::string("https://") + kova::build::kPortalDomain + "/";

// The page's first paint as a time on the page's clock (ms since the epoch, fractional).
const char* kFirstPaint = R"((() => new Promise(resolve => {
  const pick = () => {
    const e = performance.getEntriesByName('first-paint')[0] || performance.getEntriesByName('first-contentful-paint')[0];
    return e ? performance.timeOrigin + e.startTime : null;
  };
  if (pick() !== null) return resolve(pick());
  new PerformanceObserver(() => { if (pick() !== null) resolve(pick()); }).observe({type: 'paint', buffered: true});
}))())";
// The same, less the document's own start: navigation start to first paint.
const char* kNavigationToPaint = R"((() => new Promise(resolve => {
  const pick = () => performance.getEntriesByName('first-paint')[0] || performance.getEntriesByName('first-contentful-paint')[0];
  if (pick()) return resolve(pick().startTime);
  new PerformanceObserver(() => { if (pick()) resolve(pick().startTime); }).observe({type: 'paint', buffered: true});
}))())";

void clear_keyring() {
  [[maybe_unused]] const int status =
      std::system("secret-tool clear service yvu.qor.kova user wireguard >/dev/null 2>&1");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Evaluates once the document has settled: a call that meets a document being replaced is
// made again in the new one.
json evaluate(CdpClient& page, const std::string& expression) {
  for (int attempt = 0;; ++attempt) {
    try {
      return page.evaluate(expression);
    } catch (const CdpError& e) {
      if (attempt == 5 || std::string(e.what()).find("context was destroyed") == std::string::npos) throw;
    }
  }
}

// Waits for a navigation of the top frame whose URL `wanted` accepts; others (one of an earlier
// round that arrives late, a page going back and forth) are passed over.
template <typename Wanted>
std::string wait_navigation(CdpClient& page, Wanted wanted, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto left = std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(std::string("no navigation to ") + what);
    json event;
    try {
      event = page.wait_for_event("Page.frameNavigated", left);
    } catch (const CdpTimeout&) {
      throw std::runtime_error(std::string("no navigation to ") + what);
    }
    const json& frame = event.at("frame");
    if (frame.contains("parentId")) continue;
    const std::string url = frame.at("url");
    if (wanted(url)) return url;
  }
}

void wait_for_portal(CdpClient& page) {
  wait_navigation(
      page, [](const std::string& url) { return url == kPortalUrl; }, "the portal");
}

void wait_for_setup(CdpClient& page) {
  wait_navigation(
      page, [](const std::string& url) { return url.starts_with("kova://localhost/setup.html"); }, "the setup page");
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

pid_t last_wireproxy(const fs::path& record) {
  std::ifstream in(record);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto at = text.rfind("pid=");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text.substr(at + 4)));
}

// The reference: the page loaded directly in a web view of fw_test_app of kova's size.
// software: drawn by the software scene graph; else by the engine's default, OpenGL.
class DirectLoads {
 public:
  DirectLoads(TestPortal& portal, bool software)
      // Two names of the same server, so that every load is a navigation to another site, as
      // kova's from its setup page to the portal is: the address, and the portal's name mapped
      // to loopback for this web view alone.
      : by_address_("https://127.0.0.1:" + std::to_string(portal.https_port()) + "/"),
        by_name_(portal.url("/")),
        // Web view "remote" has the size of kova's web view "main" (its window less the tab strip).
        app_({.program = FW_TEST_APP,
              .env = {{"FW_TEST_REMOTE_URL", by_address_},
                      {"FW_TEST_REMOTE_SIZE", "1360x844"},
                      {"QT_QUICK_BACKEND", software ? std::optional<std::string>("software") : std::nullopt},
                      {"QSG_RHI_BACKEND", software ? std::nullopt : std::optional<std::string>("opengl")},
                      {"QTWEBENGINE_CHROMIUM_FLAGS", portal.host_resolver_flag()}}}) {
    portal.install_ca(app_.home());
    app_.start();
    page_.emplace(app_.attach(url_contains(by_address_), 30s));
    page_->call("Page.enable");
    page_->wait_for("document.readyState !== 'loading'", 30s);
    round();  // warms up
  }
  ~DirectLoads() { app_.stop(); }

  // One load by the name (navigation start to first paint), and back to the address.
  double round() {
    double paint = 0;
    for (const std::string& url : {by_name_, by_address_}) {
      page_->call("Page.navigate", {{"url", url}});
      wait_navigation(
          *page_, [&](const std::string& to) { return to == url; }, "the page");
      page_->wait_for("document.readyState !== 'loading'", 30s);
      if (url == by_name_) paint = evaluate(*page_, kNavigationToPaint);
    }
    return paint;
  }

 private:
  std::string by_address_, by_name_;
  LaunchedProgram app_;
  std::optional<CdpClient> page_;
};

struct TunnelRound {
  double connect_to_paint;     // the connect to the portal's first paint
  double navigation_to_paint;  // of which: the portal's navigation start to its first paint
  double bring_up;             // and the connect to the portal's navigation start, of which:
  double to_wireproxy;         //   the connect to wireproxy's start (kova)
  double wireproxy_own;        //   wireproxy's start to its listening (wireproxy)
  double to_navigation;        //   wireproxy listening to the portal's navigation start (kova)
  double save = 0;             // the page's saveConfig(), before connect() (call rounds only)
};

// The epoch time (ms) of the last value of `key` ("began monotonic_ms=") in the fake's record,
// which is on the monotonic clock.
double recorded_epoch_ms(const fs::path& record, const std::string& key) {
  std::ifstream in(record);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto at = text.rfind(key);
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in the fake's record");
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const double monotonic_now = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  return std::stod(text.substr(at + key.size())) + (epoch_ms() - monotonic_now);
}

enum class Way { button, call };

TunnelRound finish_round(CdpClient& page, double start, const fs::path& record) {
  wait_for_portal(page);
  page.wait_for("location.href === " + json(kPortalUrl).dump() + " && document.readyState !== 'loading'", 30s);
  const double painted = evaluate(page, kFirstPaint);
  const double navigation = evaluate(page, kNavigationToPaint);
  const double navigation_start = evaluate(page, "performance.timeOrigin").get<double>();
  const double began = recorded_epoch_ms(record, "began monotonic_ms=");
  const double listening = recorded_epoch_ms(record, "listening monotonic_ms=");
  return {painted - start, navigation,        navigation_start - start,
          began - start,   listening - began, navigation_start - listening};
}

// One connect from the setup page (nothing stored yet) to the portal's first paint.
TunnelRound tunnel_round(CdpClient& page, Way way, const fs::path& record) {
  page.wait_for("typeof window.kova === 'object' && !document.getElementById('setup').hidden", 30s);
  if (way == Way::call) {
    const double save = evaluate(page, "(() => { const t = performance.now(); return kova.saveConfig(" +
                                           json(kConfig).dump() + ").then(() => performance.now() - t); })()");
    const double start = evaluate(page,
                                  "(() => { const t = performance.timeOrigin + performance.now(); "
                                  "kova.connect(); return t; })()");
    TunnelRound round = finish_round(page, start, record);
    round.save = save;
    return round;
  }
  // As a user does: open the paste box, paste the text, press Connect.
  page.click_element("#paste");
  page.wait_for("!document.getElementById('paste-box').hidden");
  evaluate(page, "document.getElementById('config-text').value = " + json(kConfig).dump());
  const json box = evaluate(page,
                            "(() => { const r = document.getElementById('paste-connect').getBoundingClientRect(); "
                            "return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  // The click happens when the button is let go: the clock starts there.
  const double x = box[0].get<double>(), y = box[1].get<double>();
  page.mouse_event(MouseEventType::moved, x, y, MouseButton::none, 0);
  // A hand comes to rest on the button before it presses: its hover has been drawn.
  page.wait_for("document.getAnimations().length === 0", 30s);
  page.mouse_event(MouseEventType::pressed, x, y);
  const double start = epoch_ms();
  page.mouse_event(MouseEventType::released, x, y);
  return finish_round(page, start, record);
}

struct TunnelResults {
  std::vector<TunnelRound> button, call;
};

// kova's rounds, each after a round of the reference, so that both meet the same load.
TunnelResults measure_tunnel(TestPortal& portal, int rounds, DirectLoads& direct, std::vector<double>& reference) {
  const fs::path bin = fs::temp_directory_path() / ("kova-bench-connect-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  // BENCH_KOVA_PROGRAM: another build of kova to measure (an earlier one, for a before and after).
  const char* program = std::getenv("BENCH_KOVA_PROGRAM");
  fs::copy_file(program ? program : KOVA_PROGRAM, bin / "kova", fs::copy_options::overwrite_existing);
  fs::copy_file(KOVA_FAKE_WIREPROXY, bin / "wireproxy", fs::copy_options::overwrite_existing);
  const fs::path record = bin / "record.txt";
  TunnelResults results;
  {
    LaunchedProgram kova({.program = bin / "kova",
                          .env = {{"KOVA_FAKE_PORTAL", "127.0.0.1:" + std::to_string(portal.https_port())},
                                  {"FAKE_WIREPROXY_RECORD", record.string()},
                                  {"KOVA_TEST_TIME_SCALE", "0.05"}}});
    portal.install_ca(kova.home());
    clear_keyring();
    kova.start();
    CdpClient page = kova.attach(url_contains("kova://localhost/setup.html"), 30s);
    page.call("Page.enable");
    tunnel_round(page, Way::call, record);  // warm-up: the first web engine work of the run
    for (int i = 0; i < 2 * rounds; ++i) {
      // Back to the setup page with nothing stored: the stored config goes, wireproxy is killed
      // and the watchdog sends web view "main" back.
      clear_keyring();
      ::kill(last_wireproxy(record), SIGKILL);
      wait_for_setup(page);
      // The reference's round while kova rests on its setup page, drawn and still.
      page.wait_for(
          "typeof window.kova === 'object' && !document.getElementById('setup').hidden && "
          "document.getAnimations().length === 0",
          30s);
      reference.push_back(direct.round());
      const Way way = i % 2 == 0 ? Way::button : Way::call;
      (way == Way::button ? results.button : results.call).push_back(tunnel_round(page, way, record));
    }
    kova.stop();
  }
  clear_keyring();
  fs::remove_all(bin);
  return results;
}

void report(const char* what, const std::vector<TunnelRound>& rounds, double reference) {
  std::vector<double> total, through, bring_up, to_wireproxy, wireproxy_own, to_navigation, kovas;
  for (const TunnelRound& r : rounds) {
    total.push_back(r.connect_to_paint);
    through.push_back(r.navigation_to_paint);
    bring_up.push_back(r.bring_up);
    to_wireproxy.push_back(r.to_wireproxy);
    wireproxy_own.push_back(r.wireproxy_own);
    to_navigation.push_back(r.to_navigation);
    kovas.push_back(r.to_wireproxy + r.to_navigation);
  }
  std::printf("%s to the portal's first paint: %.1f ms, %.2fx the reference (min %.1f, max %.1f)\n", what,
              median(total), median(total) / reference, *std::min_element(total.begin(), total.end()),
              *std::max_element(total.begin(), total.end()));
  std::printf("  of which the tunnel's bring-up, to the portal's navigation start: %.1f ms\n", median(bring_up));
  std::printf(
      "    kova: to wireproxy's start %.1f ms; wireproxy: to its listening %.1f ms; kova: from its\n"
      "    listening to the portal's navigation start %.1f ms; kova's share %.1f ms\n",
      median(to_wireproxy), median(wireproxy_own), median(to_navigation), median(kovas));
  std::vector<double> saves;
  for (const TunnelRound& r : rounds) saves.push_back(r.save);
  if (median(saves) > 0)
    std::printf("  (its saveConfig() before, which the Connect button's time includes: %.1f ms)\n", median(saves));
  std::printf("  and the portal's navigation to first paint:                     %.1f ms, %.2fx the reference\n",
              median(through), median(through) / reference);
}

// Median microseconds of one look at the listener of a port that a socket of this process listens
// on, each way, the two taken in turn.
void report_port_looks() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    throw std::runtime_error("no listener for the port looks");
  const std::uint16_t port = ntohs(a.sin_port);
  std::vector<double> diagnosed, proc;
  const auto time = [](auto&& look) {
    const auto start = std::chrono::steady_clock::now();
    if (look().size() != 1) throw std::runtime_error("a look didn't find the listener");
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < 300; ++i) {
    diagnosed.push_back(time([&] { return kova::platform::diagnosed_loopback_listeners(port); }));
    proc.push_back(time([&] { return kova::platform::proc_loopback_listeners(port); }));
  }
  ::close(fd);
  std::printf(
      "one look at the tunnel port's listener: %.1f us by the kernel's socket diagnostics, %.2fx the "
      "/proc tables' %.1f us (the reference, same run)\n",
      median(diagnosed), median(diagnosed) / median(proc), median(proc));
}

// A local server standing in for the portal's far end: every connection gets `size` bytes, then
// the end of the stream.
class ByteSource {
 public:
  explicit ByteSource(std::size_t size) : listener_(kova::net::listen_loopback(0)), size_(size) {
    thread_ = std::thread([this] {
      for (;;) {
        kova::net::Socket c;
        try {
          c = kova::net::accept_connection(listener_.socket);
        } catch (const std::system_error&) {
          return;
        }
        if (stopping_) return;
        std::thread([this, c = std::move(c)] {
          for (std::size_t left = size_; left > 0;) {
            const std::size_t n = std::min(left, chunk_.size());
            if (!kova::net::write_all(c, std::string_view(chunk_).substr(0, n))) return;
            left -= n;
          }
        }).detach();
      }
    });
  }
  ~ByteSource() {
    stopping_ = true;
    ::shutdown(listener_.socket.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }
  void set_size(std::size_t size) { size_ = size; }

 private:
  kova::net::Listener listener_;
  // The connections' threads end before the source does: every download is read to its end.
  const std::string chunk_ = std::string(1 << 20, 'x');
  std::atomic<std::size_t> size_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The threads of this process.
std::vector<std::string> own_threads() {
  std::vector<std::string> tids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) tids.push_back(entry.path().filename());
  std::sort(tids.begin(), tids.end());
  return tids;
}

// Nanoseconds the thread has been on a CPU (the scheduler's own count); 0 once it has ended.
double thread_cpu_ns(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The SOCKS settings for the port: wireproxy's own wants its login, the relay none.
kova::tunnel::SocksTimeouts socks_for(bool relayed, const kova::net::SocksLogin& login,
                                      std::chrono::milliseconds io = 30s) {
  kova::tunnel::SocksTimeouts timeouts{3s, io};
  if (!relayed) timeouts.login = login;
  return timeouts;
}

// A SOCKS5 CONNECT to the portal through the port, then everything the far end sends.
std::size_t download(std::uint16_t port, const kova::tunnel::SocksTimeouts& timeouts) {
  kova::tunnel::TcpStream stream = kova::tunnel::socks5_connect(port, kova::build::kPortalDomain, 443, timeouts);
  constexpr std::size_t kBuffer = 1 << 20;
  const std::unique_ptr<char[]> buffer(new char[kBuffer]);  // left unwritten: only the kernel fills it
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(stream.fd(), buffer.get(), kBuffer, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

void report_relay(bool at_once_only) {
  constexpr std::size_t kBulk = 256u << 20;
  ByteSource source(kBulk);
  const fs::path folder = fs::temp_directory_path() / ("kova-bench-relay-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::uint16_t wireproxy_port = kova::net::unbound_loopback_port();
  const fs::path conf = folder / "wireproxy.conf";
  const kova::net::SocksLogin login = kova::tunnel::fresh_socks_login();
  std::ofstream(conf) << kova::tunnel::wireproxy_config_text(kova::parse_wireguard_config(kConfig), "127.0.0.2:51820",
                                                             wireproxy_port, login);
  ::setenv("KOVA_FAKE_PORTAL", ("127.0.0.1:" + std::to_string(source.port())).c_str(), 1);
  kova::platform::ChildProcess wireproxy =
      kova::platform::ChildProcess::spawn({KOVA_FAKE_WIREPROXY, {"-c", conf.string()}, folder / "wireproxy.log"});
  ::unsetenv("KOVA_FAKE_PORTAL");
  const auto began = std::chrono::steady_clock::now();
  while (kova::tunnel::look_at_port(wireproxy_port, wireproxy.pid()).state != kova::tunnel::PortState::Wireproxy) {
    if (since_ms(began) > 30000) throw std::runtime_error("the fake wireproxy doesn't listen");
    std::this_thread::sleep_for(2ms);
  }
  const std::vector<std::string> before_relay = own_threads();
  kova::net::Relay relay(kova::net::listen_loopback(0));
  // The relay's threads: those its start added.
  std::vector<std::string> relay_threads;
  std::ranges::set_difference(own_threads(), before_relay, std::back_inserter(relay_threads));
  if (relay_threads.empty()) throw std::runtime_error("the relay's threads aren't to be told");
  const auto relay_cpu_ns = [&] {
    double ns = 0;
    for (const auto& tid : relay_threads) ns += thread_cpu_ns(tid);
    return ns;
  };
  relay.set_route(kova::tunnel::wireproxy_route(wireproxy_port, wireproxy, login));

  std::vector<double> through, straight;
  for (int i = 0; i < (at_once_only ? 0 : 13); ++i) {
    for (const bool relayed : {i % 2 == 0, i % 2 != 0}) {
      const auto start = std::chrono::steady_clock::now();
      const std::size_t got = download(relayed ? relay.port() : wireproxy_port, socks_for(relayed, login));
      const double ms = since_ms(start);
      if (got != kBulk) throw std::runtime_error("a download came short: " + std::to_string(got) + " bytes");
      if (i > 0) (relayed ? through : straight).push_back(ms);  // the first round warms up
    }
  }
  if (!at_once_only) {
    const double fastest_through = *std::min_element(through.begin(), through.end());
    const double fastest_straight = *std::min_element(straight.begin(), straight.end());
    std::printf(
        "a download of %zu MiB through the tunnel: %.1f ms through kova's relay, %.3fx the %.1f ms straight to "
        "wireproxy's port (the reference, same run; %zu rounds each, taken in turn); the fastest rounds: %.1f ms, "
        "%.3fx %.1f ms\n",
        kBulk >> 20, median(through), median(through) / median(straight), median(straight), through.size(),
        fastest_through, fastest_through / fastest_straight, fastest_straight);
  }

  source.set_size(0);
  std::vector<double> setup_through, setup_straight;
  for (int i = 0; i < (at_once_only ? 0 : 400); ++i) {
    for (const bool relayed : {i % 2 == 0, i % 2 != 0}) {
      const auto start = std::chrono::steady_clock::now();
      kova::tunnel::TcpStream stream = kova::tunnel::socks5_connect(
          relayed ? relay.port() : wireproxy_port, kova::build::kPortalDomain, 443, socks_for(relayed, login, 6s));
      const double us = since_ms(start) * 1000;
      if (i >= 20) (relayed ? setup_through : setup_straight).push_back(us);
    }
  }
  if (!at_once_only)
    std::printf(
        "a connection's set-up (connect, SOCKS greeting, CONNECT to the portal, its answer): %.0f us through the "
        "relay, %.0f us straight (the reference): %+.0f us, %.2fx (%zu rounds each)\n",
        median(setup_through), median(setup_straight), median(setup_through) - median(setup_straight),
        median(setup_through) / median(setup_straight), setup_through.size());

  // 200 at once: each connection's time from the common start to its last byte.
  constexpr std::size_t kAtOnce = 200, kSmall = 64 * 1024;
  source.set_size(kSmall);
  const auto burst = [&](bool relayed) {
    std::vector<double> last_byte(kAtOnce, 0);
    std::latch go(1);  // the clients wait asleep, not spinning: the relay's threads get their turns
    std::atomic<std::size_t> short_ones{0};
    std::vector<std::thread> clients;
    std::chrono::steady_clock::time_point start;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      clients.emplace_back([&, i] {
        go.wait();
        try {
          if (download(relayed ? relay.port() : wireproxy_port, socks_for(relayed, login)) != kSmall) ++short_ones;
        } catch (const std::exception&) {
          ++short_ones;
        }
        last_byte[i] = since_ms(start);
      });
    }
    start = std::chrono::steady_clock::now();
    go.count_down();
    for (auto& t : clients) t.join();
    if (short_ones > 0) throw std::runtime_error(std::to_string(short_ones) + " of the connections at once failed");
    return median(last_byte);
  };
  std::vector<double> burst_through, burst_straight, relay_cpu;
  for (int i = 0; i < 21; ++i) {
    for (const bool relayed : {i % 2 == 0, i % 2 != 0}) {
      const double cpu_before = relay_cpu_ns();
      const double ms = burst(relayed);
      if (i > 0) (relayed ? burst_through : burst_straight).push_back(ms);
      if (i > 0 && relayed) relay_cpu.push_back((relay_cpu_ns() - cpu_before) / 1e3 / kAtOnce);
    }
  }
  std::printf(
      "%zu connections opened at once (a download of %zu KiB each), the median time to a connection's last byte: "
      "%.2f ms through the relay, %.3fx the %.2f ms straight to wireproxy's port (the reference, same run; "
      "%zu rounds each, taken in turn)\n",
      kAtOnce, kSmall >> 10, median(burst_through), median(burst_through) / median(burst_straight),
      median(burst_straight), burst_through.size());
  std::printf(
      "  the relay's %zu threads together were on a CPU %.0f us per connection of those (median of the rounds)\n",
      relay_threads.size(), median(relay_cpu));
  relay.stop();
  wireproxy.kill();
  wireproxy.wait();
  fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "relay" || std::string(argv[1]) == "at-once")) {
    report_relay(std::string(argv[1]) == "at-once");
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  TestPortal portal({.pages = {{"index.html", kPage}}, .headers = {"Cache-Control: no-store"}});
  // The main reference is drawn as kova draws on this desktop (the software scene graph where
  // OpenGL is a software one); the engine's default drawing, OpenGL, is a second one.
  const std::optional<std::string> renderer = kova::platform::RendererProbe::start().result(30s);
  const bool software = !renderer || kova::platform::is_software_renderer(*renderer);
  std::vector<double> direct;
  TunnelResults tunnel;
  {
    DirectLoads loads(portal, software);
    tunnel = measure_tunnel(portal, rounds, loads, direct);
  }
  std::vector<double> direct_gl = direct;
  if (software) {
    DirectLoads loads(portal, false);
    direct_gl.clear();
    for (int i = 0; i < rounds; ++i) direct_gl.push_back(loads.round());
  }
  const double reference = median(direct);
  std::printf("OpenGL renderer: %s; kova draws with %s\n", renderer ? renderer->c_str() : "none",
              software ? "the software scene graph" : "OpenGL");
  std::printf("rounds: %d of each (medians)\n", rounds);
  std::printf(
      "reference: the page loaded directly, navigation to first paint: %.1f ms (min %.1f, max %.1f), its "
      "rounds taken in turn with kova's\n",
      reference, *std::min_element(direct.begin(), direct.end()), *std::max_element(direct.begin(), direct.end()));
  if (software) std::printf("(drawn with OpenGL, the engine's default, it takes %.1f ms)\n", median(direct_gl));
  report("the Connect button (as a user does)", tunnel.button, reference);
  report("the page's connect() called directly", tunnel.call, reference);
  if (software) {
    std::vector<double> button, call;
    for (const TunnelRound& r : tunnel.button) button.push_back(r.connect_to_paint);
    for (const TunnelRound& r : tunnel.call) call.push_back(r.connect_to_paint);
    std::printf("against the reference drawn with OpenGL: the Connect button %.2fx, connect() %.2fx\n",
                median(button) / median(direct_gl), median(call) / median(direct_gl));
  }
  report_port_looks();
  report_relay(false);
  return 0;
}
