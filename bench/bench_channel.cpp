// The command channel's speed, measured in a real web view of fw_test_app:
//   - small calls: round trip of 10,000 calls, median and 99th percentile;
//   - an 8 MiB raw body up, and 8 MiB of raw answer down: fetched under a token from the local
//     scheme where the page's policy allows it, and as base64 text in a page whose policy refuses
//     that (strict.html, connect-src 'none', in a second web view);
// each against the engine's own XMLHttpRequest of an 8 MiB file from the local scheme, timed
// in index.html in the same run; the base64 route's rounds are taken in turn with rounds of the
// reference, so that a load that comes and goes meets both alike. Run it inside the test desktop:
//   bash scripts/test-session.sh build/bench/bench_channel
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/cdp.hpp"
#include "support/launch.hpp"

using namespace kova::test;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The reference: the engine's own XMLHttpRequest of an 8 MiB file from the local scheme.
constexpr const char* kXhrOf8MiB = R"(new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      x.open('GET', '/big.bin');
      x.responseType = 'arraybuffer';
      x.onload = () => x.response.byteLength === 8 * 1024 * 1024 ? resolve() : reject('short read');
      x.onerror = () => reject('xhr failed');
      x.send();
    }))";

}  // namespace

int main() {
  // Web view "remote" holds a page whose policy lets it fetch nothing (strict.html).
  LaunchedProgram app({.program = FW_TEST_APP, .env = {{"FW_TEST_REMOTE_URL", "kova://localhost/strict.html"}}});
  app.start();
  CdpClient page = app.attach(url_contains("kova://localhost/index.html"));
  page.wait_for("typeof window.__FW__ === 'object'");
  const nlohmann::json r = page.evaluate(R"((async () => {
    const median = a => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
    const p99 = a => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length * 0.99)]; };
    const time = async f => { const t = performance.now(); await f(); return performance.now() - t; };
    const xhr = () => )" + std::string(kXhrOf8MiB) +
                                             R"(;
    for (let i = 0; i < 200; i++) await __FW__.core.invoke('echo', {i});  // warm-up
    const small = [];
    for (let i = 0; i < 10000; i++) small.push(await time(() => __FW__.core.invoke('echo', {i})));
    const body = new Uint8Array(8 * 1024 * 1024);
    const up = [], down = [], ref = [];
    await xhr();
    for (let i = 0; i < 7; i++) {
      ref.push(await time(xhr));
      up.push(await time(() => __FW__.core.invoke('body_info', body)));
      down.push(await time(() => __FW__.core.invoke('bytes', {size: 8 * 1024 * 1024})));
    }
    return {smallMedian: median(small), smallP99: p99(small), up: median(up), down: median(down), xhr: median(ref)};
  })())",
                                         true, std::chrono::minutes(10));
  // The base64 route: the same answers in web view "remote" on a page whose policy refuses the
  // request, taken in turn with the reference in web view "main", so that both meet the same load.
  CdpClient strict_page = app.attach(url_contains("kova://localhost/strict.html"));
  strict_page.wait_for("typeof window.__FW__ === 'object'", std::chrono::seconds(30));
  const char* kStrictDown = R"((async () => {
    const t = performance.now();
    const bytes = await __FW__.core.invoke('bytes', {size: 8 * 1024 * 1024});
    if (bytes.byteLength !== 8 * 1024 * 1024) throw new Error('short answer');
    return performance.now() - t;
  })())";
  const std::string kXhr = R"((async () => {
    const t = performance.now();
    await )" + std::string(kXhrOf8MiB) +
                           R"(;
    return performance.now() - t;
  })())";
  strict_page.evaluate(kStrictDown, true, std::chrono::minutes(1));  // warm-up (and the refused request)
  std::vector<double> strict_down, strict_ref;
  for (int i = 0; i < 9; i++) {
    strict_ref.push_back(page.evaluate(kXhr, true, std::chrono::minutes(1)).get<double>());
    strict_down.push_back(strict_page.evaluate(kStrictDown, true, std::chrono::minutes(1)).get<double>());
  }
  const double strict = median(strict_down);
  const double strict_xhr = median(strict_ref);
  const double xhr = r["xhr"];
  std::printf("small call round trip: median %.3f ms, p99 %.3f ms (10000 calls)\n", r["smallMedian"].get<double>(),
              r["smallP99"].get<double>());
  std::printf("reference: XMLHttpRequest of 8 MiB from the local scheme: median %.1f ms\n", xhr);
  std::printf("8 MiB raw body up:   median %.1f ms, %.2fx the reference\n", r["up"].get<double>(),
              r["up"].get<double>() / xhr);
  std::printf("8 MiB raw answer down, by token from the local scheme: median %.1f ms, %.2fx the reference\n",
              r["down"].get<double>(), r["down"].get<double>() / xhr);
  std::printf(
      "8 MiB raw answer down, as base64 under a strict policy: median %.1f ms, %.2fx the reference taken in "
      "turn with it (median %.1f ms; spread %.1f-%.1f ms against %.1f-%.1f ms)\n",
      strict, strict / strict_xhr, strict_xhr, *std::min_element(strict_down.begin(), strict_down.end()),
      *std::max_element(strict_down.begin(), strict_down.end()),
      *std::min_element(strict_ref.begin(), strict_ref.end()), *std::max_element(strict_ref.begin(), strict_ref.end()));
  return 0;
}
