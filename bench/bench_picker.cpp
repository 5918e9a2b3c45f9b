// The colour picker's first painted frame: the time from the page's picker_start to its answer,
// which comes once the window is shown over the screen with the new frame painted (the capture,
// the PNG, the page's fetch and decode, the showing), against shot_start in the same kova, which
// captures the same screen and shows the screenshot window (the reference: what a capture and a
// window over the screen cost without the frame going to a page). Rounds are taken in turn.
// The screen holds the tile pattern of the tests on its root window, so that the frame is not one
// colour. Run it inside the test desktop, in a network namespace of its own (kova binds fixed
// ports); a size as WIDTHxHEIGHT starts an Xvfb of that size for it (3840x2160 for a 4K screen):
//   unshare -n bash -c 'ip link set lo up && bash scripts/test-session.sh build/bench/bench_picker [rounds] [size]'
// Measured on an 8-core machine without GPU under a load of 17-23 (other builds running): at
// 1920x1080 a median of 532-628 ms against 260-270 ms, 2.05-2.33x; at 3840x2160 1281-1369 ms
// against 283-314 ms, 4.4-4.5x. At 1920x1080 the capture took 15-30 ms, the PNG 70-100 ms (238 KB
// for the test pattern, where the pixels are 8.3 MB), the page's fetch 35-55 ms and its decode
// (createImageBitmap, while hidden) 85-320 ms. Tried: the pixels raw through the raw-answer route,
// decoded by the page from ImageData: slower (1120-1197 ms at 1920x1080, 4.2-4.5x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/x_fixtures.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/session.hpp"

using namespace kova::test;
using nlohmann::json;

namespace {

// The round trip of a command from the page, in ms on the page's clock; aborts on an error.
double timed_call(CdpClient& page, const std::string& command) {
  const json answer = page.evaluate("(async () => { const t = performance.now(); await __FW__.core.invoke(" +
                                        json(command).dump() + "); return performance.now() - t; })()",
                                    true, 60s);
  if (!answer.is_number()) {
    std::fprintf(stderr, "%s failed: %s\n", command.c_str(), answer.dump().c_str());
    std::exit(1);
  }
  return answer.get<double>();
}

bool visible(const char* title) {
  const ProgramOutput found = run_program({"xdotool", "search", "--onlyvisible", "--name", title});
  return found.status == 0 && !found.text.empty();
}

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

  std::vector<double> picker, shot;
  double first_picker = 0;
  for (int i = 0; i <= rounds; ++i) {
    const double p = timed_call(main_page, "picker_start");
    if (!eventually([] { return visible("^kova color picker$"); })) return 1;
    timed_call(main_page, "picker_cancel");
    if (!eventually([] { return !visible("^kova color picker$"); })) return 1;
    const double s = timed_call(main_page, "shot_start");
    if (!eventually([] { return visible("^kova screenshot$"); })) return 1;
    timed_call(main_page, "shot_close");
    if (!eventually([] { return !visible("^kova screenshot$"); })) return 1;
    if (i == 0) {
      first_picker = p;  // the window and its page are built in this one
      continue;
    }
    picker.push_back(p);
    shot.push_back(s);
  }
  std::printf("screen %dx%d, %d rounds\n", x.width(), x.height(), rounds);
  std::printf("reference: shot_start (capture, screenshot window shown): median %.0f ms\n", median(shot));
  std::printf("picker_start to its frame painted and shown: median %.0f ms, %.2fx the reference\n", median(picker),
              median(picker) / median(shot));
  std::printf("first opening (window and page built): %.0f ms\n", first_picker);
  app.stop();
  return 0;
}
