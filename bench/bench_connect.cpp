// What kova's side adds to opening the portal: the time from the setup page's connect to the
// portal's first paint, in the real kova with the fake wireproxy beside a copy of it (wireproxy's
// start, its two waits, the primary-node query, the navigation through the PAC script and the
// SOCKS port), against the same page loaded directly, without a tunnel, in a web view of
// fw_test_app in the same run: navigation start to first paint of a navigation to another site
// (as kova's from its setup page to the portal is). The page is served with "Cache-Control:
// no-store" both ways.
// Run it inside the test desktop:
//   bash scripts/test-session.sh build/bench/bench_connect [rounds]
#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/launch.hpp"
#include "support/portal_fixture.hpp"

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

std::string next_navigation(CdpClient& page) {
  for (;;) {
    const json event = page.wait_for_event("Page.frameNavigated", 30s);
    if (!event.at("frame").contains("parentId")) return event.at("frame").at("url");
  }
}

pid_t last_wireproxy(const fs::path& record) {
  std::ifstream in(record);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto at = text.rfind("pid=");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text.substr(at + 4)));
}

struct TunnelRound {
  double connect_to_paint;     // the connect call to the portal's first paint
  double navigation_to_paint;  // of which: the portal's navigation start to its first paint
  double bring_up;             // and the connect call to the portal's navigation start
};

// One connect from the setup page (nothing stored yet) to the portal's first paint.
TunnelRound tunnel_round(CdpClient& page) {
  page.wait_for("typeof window.kova === 'object' && !document.getElementById('setup').hidden", 30s);
  evaluate(page, "kova.saveConfig(" + json(kConfig).dump() + ")");
  const double start = evaluate(page,
                                "(() => { const t = performance.timeOrigin + performance.now(); "
                                "kova.connect(); return t; })()");
  if (next_navigation(page) != kPortalUrl) throw std::runtime_error("the portal did not open");
  page.wait_for("location.href === " + json(kPortalUrl).dump() + " && document.readyState !== 'loading'", 30s);
  const double painted = evaluate(page, kFirstPaint);
  const double navigation = evaluate(page, kNavigationToPaint);
  return {painted - start, navigation, evaluate(page, "performance.timeOrigin").get<double>() - start};
}

std::vector<TunnelRound> measure_tunnel(TestPortal& portal, int rounds) {
  const fs::path bin = fs::temp_directory_path() / ("kova-bench-connect-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  fs::copy_file(KOVA_PROGRAM, bin / "kova", fs::copy_options::overwrite_existing);
  fs::copy_file(KOVA_FAKE_WIREPROXY, bin / "wireproxy", fs::copy_options::overwrite_existing);
  const fs::path record = bin / "record.txt";
  std::vector<TunnelRound> results;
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
    tunnel_round(page);  // warm-up: the first web engine work of the run
    for (int i = 0; i < rounds; ++i) {
      // Back to the setup page with nothing stored: the stored config goes, wireproxy is killed
      // and the watchdog sends web view "main" back.
      clear_keyring();
      ::kill(last_wireproxy(record), SIGKILL);
      next_navigation(page);
      results.push_back(tunnel_round(page));
    }
    kova.stop();
  }
  clear_keyring();
  fs::remove_all(bin);
  return results;
}

std::vector<double> measure_direct(TestPortal& portal, int rounds) {
  // Two names of the same server, so that every load is a navigation to another site, as
  // kova's from its setup page to the portal is: the address, and the portal's name mapped to
  // loopback for this web view alone.
  const std::string by_address = "https://127.0.0.1:" + std::to_string(portal.https_port()) + "/";
  const std::string by_name = portal.url("/");
  LaunchedProgram app(
      {.program = FW_TEST_APP,
       .env = {{"FW_TEST_REMOTE_URL", by_address}, {"QTWEBENGINE_CHROMIUM_FLAGS", portal.host_resolver_flag()}}});
  portal.install_ca(app.home());
  app.start();
  CdpClient page = app.attach(url_contains(by_address), 30s);
  page.call("Page.enable");
  page.wait_for("document.readyState !== 'loading'", 30s);
  std::vector<double> results;
  for (int i = 0; i <= rounds; ++i) {
    for (const std::string& url : {by_name, by_address}) {
      page.call("Page.navigate", {{"url", url}});
      if (next_navigation(page) != url) throw std::runtime_error("the direct load did not happen");
      page.wait_for("document.readyState !== 'loading'", 30s);
      const double paint = evaluate(page, kNavigationToPaint);
      if (url == by_name && i > 0) results.push_back(paint);  // the first round warms up
    }
  }
  app.stop();
  return results;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  TestPortal portal({.pages = {{"index.html", kPage}}, .headers = {"Cache-Control: no-store"}});
  const std::vector<double> direct = measure_direct(portal, rounds);
  const std::vector<TunnelRound> tunnel = measure_tunnel(portal, rounds);

  std::vector<double> total, through, bring_up;
  for (const TunnelRound& r : tunnel) {
    total.push_back(r.connect_to_paint);
    through.push_back(r.navigation_to_paint);
    bring_up.push_back(r.bring_up);
  }
  const double reference = median(direct);
  std::printf("rounds: %d (medians)\n", rounds);
  std::printf("reference: the page loaded directly, navigation to first paint: %.1f ms\n", reference);
  std::printf("connect to the portal's first paint through the tunnel:      %.1f ms, %.2fx the reference\n",
              median(total), median(total) / reference);
  std::printf("  of which the tunnel's bring-up, connect to navigation start: %.1f ms\n", median(bring_up));
  std::printf("  and the portal's navigation to first paint:                %.1f ms, %.2fx the reference\n",
              median(through), median(through) / reference);
  return 0;
}
