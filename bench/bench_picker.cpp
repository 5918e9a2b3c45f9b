// The colour picker's opening: the time from picker_start to its window on the screen with the
// new frame (the window's map, seen on an X connection of the benchmark's own: from then on the
// screen shows the frame, which the tests check read by read), and to the page's own hint on the
// screen (the page has taken over from the frame the window shows itself), against the bare
// reference of bare_cover.hpp in the same run: a screen read shown in a window over the whole
// screen. Rounds are taken in turn; the root window's pattern changes before each. Run it inside
// the test desktop, in a network namespace of its own (kova binds fixed ports); a size as
// WIDTHxHEIGHT starts an Xvfb of that size for it (3840x2160 for 4K):
//   unshare -n bash -c 'ip link set lo up && bash scripts/test-session.sh build/bench/bench_picker [rounds] [size]'
// Measured on an 8-core machine without GPU, shared and busy (other helpers' builds and tests
// running, 7 rounds): at 1920x1080 (the test desktop, with its window manager) the window was on
// the screen with the frame after a median of 288 ms against 274 ms, 1.05x, answered after 316 ms
// (once the window has the focus), and the page took over after 968 ms; at 3840x2160 after 319 ms
// against 289 ms, 1.11x, answered after 342 ms, the page after 1638 ms.
// Where the time goes, per opening: the 220 ms wait for the flyout to be gone from the screen, the
// screen read (10-20 ms at 1920x1080; 20-680 ms at 3840x2160, as busy as the X server is; the
// server's answer is kept as the window's picture, only its pad byte set) and the showing (5-15
// ms); then, with the window already up, the PNG (50-60 ms; 175-200 ms), the page's fetch, decode
// and first drawn frame on show (80-140 ms; 240-330 ms), the web view's renders settling (50-60
// ms, 250 ms where none came) and its picture compared with the frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bare_cover.hpp"
#include "gui/screen_watch.hpp"
#include "gui/x_fixtures.hpp"
#include "page_command.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/session.hpp"
#include "support/x_windows.hpp"

using namespace kova::test;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::optional<PrivateXServer> server;
  if (argc > 2) {
    int width = 0, height = 0;
    if (std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
      std::fprintf(stderr, "size: WIDTHxHEIGHT\n");
      return 2;
    }
    server.emplace(width, height);
  }
  XClient x;
  x.paint_root_pattern();
  LaunchedProgram app(LaunchOptions{.program = KOVA_PROGRAM});
  app.start();
  CdpClient main_page = app.attach(url_contains("kova://localhost/setup.html"));
  main_page.wait_for("document.readyState === 'complete'");
  xdotool({"search", "--onlyvisible", "--name", "^kova$", "windowminimize"});

  // The page's hint, rgba(32, 32, 32, 0.92) over what lay there, at the top middle.
  ScreenWatch picker_watch({}, {x.width() / 2, 26}, [](std::uint32_t now, std::uint32_t before) {
    for (int shift : {0, 8, 16}) {
      const double want = 32 * 0.92 + static_cast<double>((before >> shift) & 0xff) * 0.08;
      if (std::abs(static_cast<double>((now >> shift) & 0xff) - want) > 4) return false;
    }
    return true;
  });
  ScreenWatch bare_watch({}, {0, 0}, [](std::uint32_t, std::uint32_t) { return false; });
  kova::bench::BareCover bare;

  std::vector<double> shown, page, answered, reference;
  double first_shown = 0, first_page = 0;
  for (int i = 0; i <= rounds; ++i) {
    x.paint_root_pattern(0x202020u * static_cast<std::uint32_t>(i % 8));
    picker_watch.expect();
    picker_watch.start();
    const Clock::time_point start = Clock::now();
    run_page_command(main_page, "picker_start");
    const Clock::time_point answer = Clock::now();
    if (!eventually([&] { return picker_watch.sign_at().has_value(); }, 60s)) return 1;
    picker_watch.stop();
    const double to_map = ms(*picker_watch.mapped_at() - start);
    const double to_page = ms(*picker_watch.sign_at() - start);
    run_page_command(main_page, "picker_cancel");
    if (!eventually([] { return visible_windows("kova color picker").empty(); })) return 1;

    bare_watch.start();
    const Clock::time_point bare_start = Clock::now();
    bare.open(false);
    if (!eventually([&] { return bare_watch.mapped_at().has_value(); }, 60s)) return 1;
    bare_watch.stop();
    const double to_bare = ms(*bare_watch.mapped_at() - bare_start);
    bare.close();
    if (i == 0) {  // the window and its page are built in this one
      first_shown = to_map;
      first_page = to_page;
      continue;
    }
    shown.push_back(to_map);
    page.push_back(to_page);
    answered.push_back(ms(answer - start));
    reference.push_back(to_bare);
  }
  std::printf("screen %dx%d, %d rounds\n", x.width(), x.height(), rounds);
  std::printf("reference: a bare screen read to a window over the screen: median %.0f ms\n", median(reference));
  std::printf("picker_start to its window on the screen with the frame: median %.0f ms, %.2fx the reference\n",
              median(shown), median(shown) / median(reference));
  std::printf("  answered after %.0f ms; the page took over after %.0f ms\n", median(answered), median(page));
  std::printf("first opening (window and page built): on the screen after %.0f ms, the page after %.0f ms\n",
              first_shown, first_page);
  app.stop();
  return 0;
}
