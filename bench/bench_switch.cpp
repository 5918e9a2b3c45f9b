// What the switching notice adds to a move of the tunnel to another node: in the real kova with the
// fake wireproxy beside a copy of it, a node that stops carrying the portal makes the watchdog show
// the notice in web view "main" and reconnect on the other node, which answers at once; kova sends
// the portal back once the notice's text has been on the screen for half a second (the reconnect
// goes on meanwhile, so the notice costs at most that half second and the time the notice takes to
// reach the screen beyond the reconnect's own). The reference, in the same run and taken in
// turn with it: a move asked for by the portal page (set_node without an address: back to the
// portal's primary node), which shows no notice. The notice moves from the primary node to the
// Endpoint's, set_node back.
//   with the notice:    the notice's navigation start to the portal's navigation start
//   without (set_node): the call to the portal's navigation start
// Both make the same connect (the old wireproxy stopped, a new one started on the other node, its
// probes and the primary-node query); the difference of the medians is what the notice costs. Also
// printed, for each notice: when its document loaded and when a frame with its text was begun, from
// its navigation start.
// Run it inside the test desktop, in a network namespace of its own (kova binds fixed ports):
//   unshare -n bash -c 'ip link set lo up && bash scripts/test-session.sh build/bench/bench_switch [rounds]'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/kova_e2e.hpp"
#include "support/launch.hpp"
#include "support/portal_fixture.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

using namespace kova::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kPortalUrl = std::string("https://") + kova::build::kPortalDomain + "/";
const std::string kSetupUrl = "kova://localhost/setup.html";
const std::string kNodeA = "127.0.0.2";  // the Endpoint's node
const std::string kNodeB = "127.0.0.3";  // the portal's primary node
const std::string kServerKey = "c2VydmVyIHB1YmxpYyBrZXkgZm9yIHRoZSB0ZXN0IDE=";

// On the notice's document: its navigation start, its load and the start of the frame after one
// drawn with the notice's text (so that frame was drawn), through the binding noticeTimes, each
// from the navigation start.
const char* kNoticeWatch =
    "if (location.hash === '#switching') {"
    "  noticeTimes(JSON.stringify({what: 'began', at: performance.timeOrigin}));"
    "  addEventListener('load', () => noticeTimes(JSON.stringify({what: 'loaded', at: performance.now()})));"
    "  let drawn = false;"
    "  const look = () => {"
    "    if (drawn) return noticeTimes(JSON.stringify({what: 'painted', at: performance.now()}));"
    "    const text = document.getElementById('status-text');"
    "    drawn = !!text && !document.getElementById('status').hidden &&"
    "            text.textContent.startsWith(\"The kova server isn't answering.\");"
    "    requestAnimationFrame(look);"
    "  };"
    "  requestAnimationFrame(look);"
    "}";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The main frame's next navigation whose URL (with its fragment) is `url`.
void wait_navigation(CdpClient& page, const std::string& url) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto left = std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no navigation to " + url);
    const json event = page.wait_for_event("Page.frameNavigated", left);
    const json& frame = event.at("frame");
    if (frame.contains("parentId")) continue;
    if (frame.at("url").get<std::string>() + frame.value("urlFragment", "") == url) return;
  }
}

// The portal shown and settled: its navigation start (ms since the epoch).
double portal_began(CdpClient& page) {
  wait_navigation(page, kPortalUrl);
  page.wait_for("location.href === " + json(kPortalUrl).dump() + " && document.readyState === 'complete'", 30s);
  return page.evaluate("performance.timeOrigin").get<double>();
}

struct NoticeRound {
  double total;    // the notice's navigation start to the portal's
  double loaded;   // the notice's load, from its navigation start
  double painted;  // the frame after one drawn with it, from its navigation start
};

std::string node_of(CdpClient& page) { return invoke(page, "get_node", json::object()).at("ok").at("current"); }

// The node in use stops carrying the portal; the watchdog shows the notice and moves to the other.
NoticeRound notice_round(CdpClient& page, const fs::path& failing) {
  std::ofstream(failing) << node_of(page) << "\n";
  wait_navigation(page, kSetupUrl + "#switching");
  const double portal = portal_began(page);
  std::ofstream(failing, std::ios::trunc).close();
  // The notice's document is gone: what it told has come (its load and its frame may not have
  // come before the portal replaced it: -1).
  NoticeRound round{0, -1, -1};
  double began = 0;
  for (;;) {
    json event;
    try {
      event = page.wait_for_event("Runtime.bindingCalled", began ? 500ms : 30s);
    } catch (const CdpTimeout&) {
      break;
    }
    const json times = json::parse(event.at("payload").get<std::string>());
    const std::string what = times.at("what");
    const double at = times.at("at");
    if (what == "began") began = at;
    if (what == "loaded") round.loaded = at;
    if (what == "painted") round.painted = at;
  }
  round.total = portal - began;
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  TempFolder bin("kova-bench-switch");
  const fs::path failing = bin.path() / "failing-nodes";
  TestPortal portal{PortalOptions{.pages = {{"index.html", kTestPortalPage}}}};
  std::vector<NoticeRound> with_notice;
  std::vector<double> without;
  {
    LaunchedProgram kova(kova_through_fake_tunnel(bin.path(), portal,
                                                  {{"KOVA_FAKE_PRIMARY_ADDRESS", kNodeB},
                                                   {"FAKE_WIREPROXY_SERVER_KEY", kServerKey},
                                                   {"FAKE_WIREPROXY_FAIL_FILE", failing.string()},
                                                   {"KOVA_TEST_TIME_SCALE", "0.05"}}));
    portal.install_ca(kova.home());
    clear_keyring();
    kova.start();
    CdpClient page = kova.attach(url_contains(kSetupUrl), 30s);
    page.wait_for("typeof window.kova === 'object' && !document.getElementById('setup').hidden", 30s);
    page.call("Page.enable");
    page.call("Runtime.enable");
    page.call("Runtime.addBinding", {{"name", "noticeTimes"}});
    page.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kNoticeWatch}});
    page.evaluate("kova.saveConfig(" + json(wireguard_config(kNodeA + ":51820")).dump() +
                  ").then(() => { kova.connect(); })");
    portal_began(page);
    // The first move (from the Endpoint's node to the primary) warms up; then in turn a notice's
    // move back to the Endpoint's node and set_node's to the primary.
    notice_round(page, failing);
    for (int i = 0; i < rounds; ++i) {
      with_notice.push_back(notice_round(page, failing));
      if (node_of(page) != kNodeA) throw std::runtime_error("the notice's move did not end on " + kNodeA);
      const double asked = page.evaluate(
          "(() => { const t = performance.timeOrigin + performance.now(); "
          "__FW__.core.invoke('set_node', {address: null}); return t; })()");
      without.push_back(portal_began(page) - asked);
      if (node_of(page) != kNodeB) throw std::runtime_error("set_node did not move to " + kNodeB);
    }
    kova.stop();
  }
  clear_keyring();

  std::vector<double> totals, after_paint, loads;
  std::size_t painted = 0;
  for (const NoticeRound& r : with_notice) {
    totals.push_back(r.total);
    loads.push_back(r.loaded);
    if (r.painted >= 0) {
      ++painted;
      after_paint.push_back(r.total - r.painted);
    }
    std::printf("  notice: to the portal %7.1f ms, loaded %6.1f ms, painted %6.1f ms (-1: not before the portal)\n",
                r.total, r.loaded, r.painted);
  }
  for (const double w : without) std::printf("  set_node: to the portal %7.1f ms\n", w);
  const double with_median = median(totals), without_median = median(without);
  std::printf("switch with the notice (median of %zu): %.1f ms; a frame with the notice drawn in %zu of them\n",
              with_notice.size(), with_median, painted);
  std::printf(
      "  of which: the notice's document loaded after %.1f ms (median); the portal's navigation came %.1f ms "
      "(median) after the frame drawn with the notice\n",
      median(loads), after_paint.empty() ? -1.0 : median(after_paint));
  std::printf("the same move by set_node, no notice (median of %zu): %.1f ms\n", without.size(), without_median);
  std::printf("the notice costs %.1f ms (ratio %.2f)\n", with_median - without_median, with_median / without_median);
  return 0;
}
