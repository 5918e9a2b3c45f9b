// The screenshot's opening: the time from PrintScreen, and from shot_start, to the window on the
// screen with the frame dimmed as the editor shows it (the first read of the screen, on an X
// connection of the benchmark's own, where a point shows the screen dimmed), against the bare
// reference of bare_cover.hpp in the same run: a screen read, dimmed, shown in a window over the
// whole screen. Rounds are taken in turn; the root window's pattern changes before each. Run it
// inside the test desktop, in a network namespace of its own (kova binds fixed ports); a size as
// WIDTHxHEIGHT starts an Xvfb of that size for it (3840x2160 for 4K):
//   unshare -n bash -c 'ip link set lo up && bash scripts/test-session.sh build/bench/bench_shot [rounds] [size]'
// kova's openings are timed with the editor page of the opening before done with its frame (it
// has taken over). Measured on an 8-core machine without GPU, shared and busy (other helpers'
// builds and tests running, load about 19, 7 rounds): at 3840x2160 the reference showed the frame
// after a median of 335 ms, shot_start after 330 ms (0.98x) and PrintScreen after 376 ms (1.12x;
// 0.96x less xdotool's own 54 ms, which presses the key), the page took over after 3.2 s; at
// 1920x1080 (the test desktop, with its window manager) the reference after 475 ms (as busy as
// the machine was), shot_start after 316 ms (0.67x), PrintScreen after 332 ms (0.70x), the page
// after 1.3 s. Before the window showed the frame itself it waited for the editor page to load
// and draw the frame: 0.7-1.3 s at 3840x2160.
// A user who drags at once: PrintScreen, a drag as soon as the window shows, timed to the editor's
// toolbar on the screen (the page has taken over and the toolbar can be used). Same machine, load
// about 21-26, 5 rounds: at 3840x2160 (no window manager) the toolbar came after a median of 5.3 s
// (13.2x the reference's 403 ms; the page alone took over after 5.0 s), at 1920x1080 after 0.90 s
// (2.4x the reference's 380 ms; the page alone after 0.75 s).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// The screen dimmed as the editor dims it (black at 0.45).
bool dimmed(std::uint32_t now, std::uint32_t before) {
  for (int shift : {0, 8, 16}) {
    const int want = static_cast<int>((before >> shift) & 0xff) * 55 / 100;
    if (std::abs(static_cast<int>((now >> shift) & 0xff) - want) > 2) return false;
  }
  return true;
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
  kova::bench::BareCover bare;

  // The time from the start to the first read that shows the point dimmed. kova's openings are
  // closed only once the editor page has taken over (its hint, black at 0.72, on the dimmed
  // screen), so that no opening's page is still at work when the next one is timed.
  ScreenWatch watch({}, {x.width() / 4, x.height() / 2}, dimmed);
  ScreenWatch page_watch({}, {x.width() / 2, 30}, [](std::uint32_t now, std::uint32_t before) {
    for (int shift : {0, 8, 16}) {
      const int want = static_cast<int>((before >> shift) & 0xff) * 55 / 100 * 28 / 100;
      if (std::abs(static_cast<int>((now >> shift) & 0xff) - want) > 3) return false;
    }
    return true;
  });
  std::vector<double> page;
  const auto opening = [&](const std::function<void()>& start, const std::function<void()>& close, bool kova) {
    watch.expect();
    page_watch.expect();
    watch.start();
    if (kova) page_watch.start();
    const Clock::time_point at = Clock::now();
    start();
    if (!eventually([&] { return watch.sign_at().has_value(); }, 60s)) {
      std::fprintf(stderr, "the screen never showed the frame dimmed\n");
      std::exit(1);
    }
    watch.stop();
    const double shown = ms(*watch.sign_at() - at);
    if (kova) {
      if (!eventually([&] { return page_watch.sign_at().has_value(); }, 60s)) {
        std::fprintf(stderr, "the editor page never took over\n");
        std::exit(1);
      }
      page_watch.stop();
      page.push_back(ms(*page_watch.sign_at() - at));
    }
    close();
    return shown;
  };
  const auto close_shot = [&] {
    run_page_command(main_page, "shot_close");
    if (!eventually([] { return visible_windows("kova screenshot").empty(); })) std::exit(1);
  };

  // A user who drags at once: PrintScreen, a drag as soon as the window shows the frame, and the
  // time from the key to the editor's toolbar on the screen (the page has taken over and its
  // toolbar can be used). Where the toolbar comes for that drag is learnt first, from the page.
  const int w = x.width(), h = x.height();
  const auto sx = [w](int v) { return std::to_string(v * w / 1920); };
  const auto sy = [h](int v) { return std::to_string(v * h / 1080); };
  // In the lower right quarter, away from kova's own window where no window manager hides it.
  const std::vector<std::string> drag = {"mousemove", sx(1000),  sy(600), "mousedown", "1",
                                         "mousemove", sx(1200),  sy(700), "mousemove", sx(1400),
                                         sy(800),     "mouseup", "1"};
  ScreenWatch::Point toolbar_point{};
  std::uint32_t toolbar_pixel = 0;
  const auto learn_toolbar = [&] {
    xdotool({"key", "Print"});
    if (!eventually([] { return !visible_windows("kova screenshot").empty(); }, 60s)) std::exit(1);
    xdotool(drag);
    CdpClient shot_page = app.attach(url_contains("kova://localhost/shot.html"));
    shot_page.wait_for("!document.getElementById('tools').hidden", 60s);
    const json box = shot_page.evaluate(
        "(() => { const r = document.getElementById('tools').getBoundingClientRect(), k = devicePixelRatio;"
        " return [Math.round((r.left + r.width / 2) * k), Math.round((r.bottom - 3) * k)]; })()");
    toolbar_point = {box[0].get<int>(), box[1].get<int>()};
    ScreenWatch probe({}, toolbar_point, [](std::uint32_t, std::uint32_t) { return false; });
    const std::uint32_t under = probe.pixel(toolbar_point);
    if (!eventually([&] { return (toolbar_pixel = probe.pixel(toolbar_point)) != under; }, 60s)) std::exit(1);
    close_shot();
  };
  const auto near = [](std::uint32_t a, std::uint32_t b, int by) {
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > by) return false;
    return true;
  };
  std::optional<ScreenWatch> toolbar_watch;
  std::vector<double> usable;
  const auto print_and_drag = [&] {
    if (!toolbar_watch)
      toolbar_watch.emplace(std::vector<ScreenWatch::Point>{}, toolbar_point,
                            [&](std::uint32_t now, std::uint32_t before) {
                              return near(now, toolbar_pixel, 12) && !near(before, toolbar_pixel, 24);
                            });
    // The point must show something else than the toolbar before: another pattern where it does.
    for (std::uint32_t flip = 0x5a5a5a; near(toolbar_watch->pixel(toolbar_point), toolbar_pixel, 24);
         flip += 0x303030) {
      if (flip > 0x5a5a5a + 8 * 0x303030) {
        std::fprintf(stderr, "the screen shows the toolbar's colour where the toolbar comes\n");
        std::exit(1);
      }
      x.paint_root_pattern(flip);
    }
    toolbar_watch->expect();
    toolbar_watch->start();
    const Clock::time_point at = Clock::now();
    xdotool({"key", "Print"});
    if (!eventually([] { return !visible_windows("kova screenshot").empty(); }, 60s)) std::exit(1);
    xdotool(drag);
    if (!eventually([&] { return toolbar_watch->sign_at().has_value(); }, 60s)) {
      std::fprintf(stderr, "the toolbar never came on the screen\n");
      std::exit(1);
    }
    toolbar_watch->stop();
    usable.push_back(ms(*toolbar_watch->sign_at() - at));
    close_shot();
  };

  std::vector<double> reference, command, key, xdotool_own;
  double first = 0;
  for (int i = 0; i <= rounds; ++i) {
    x.paint_root_pattern(0x202020u * static_cast<std::uint32_t>(i % 8 + 1));
    const double by_command = opening([&] { run_page_command(main_page, "shot_start"); }, close_shot, true);
    if (i == 0) {  // the window and its page are built in this one
      first = by_command;
      learn_toolbar();
      continue;
    }
    command.push_back(by_command);
    x.paint_root_pattern(0x202020u * static_cast<std::uint32_t>(i % 8));
    key.push_back(opening([] { xdotool({"key", "Print"}); }, close_shot, true));
    // xdotool's own time for a key nobody takes (Shift): starting it and its X round trips.
    const Clock::time_point before_xdotool = Clock::now();
    xdotool({"key", "shift"});
    xdotool_own.push_back(ms(Clock::now() - before_xdotool));
    x.paint_root_pattern(0x202020u * static_cast<std::uint32_t>(i % 8));
    print_and_drag();
    x.paint_root_pattern(0x202020u * static_cast<std::uint32_t>(i % 8 + 1));
    reference.push_back(opening([&] { bare.open(true); }, [&] { bare.close(); }, false));
  }
  std::printf("screen %dx%d, %d rounds\n", x.width(), x.height(), rounds);
  std::printf("reference: a bare screen read, dimmed, to a window over the screen: median %.0f ms\n",
              median(reference));
  std::printf("shot_start to its window on the screen with the frame: median %.0f ms, %.2fx the reference\n",
              median(command), median(command) / median(reference));
  std::printf("PrintScreen to its window on the screen with the frame: median %.0f ms, %.2fx the reference\n",
              median(key), median(key) / median(reference));
  std::printf("  less xdotool's own time for a key (median %.0f ms): %.2fx the reference\n", median(xdotool_own),
              (median(key) - median(xdotool_own)) / median(reference));
  std::printf("  the page took over after %.0f ms\n", median(page));
  std::printf("PrintScreen and a drag at once to the toolbar on the screen: median %.0f ms, %.2fx the reference\n",
              median(usable), median(usable) / median(reference));
  std::printf("first opening (window and page built): on the screen after %.0f ms\n", first);
  app.stop();
  return 0;
}
