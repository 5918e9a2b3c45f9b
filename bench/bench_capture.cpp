// Screen capture speed on a private 1920x1080 Xvfb:
//   - the whole screen read into an RGBA frame (capture_virtual_screen), against the bare X
//     GetImage of the same screen on an open connection, timed in the same run (the reference:
//     what the X server itself costs);
//   - a 1360x844 preview shrunk to 800 pixels wide (capture_screen_rect with scaling), against the
//     same rectangle read 1:1.
// Run it inside the test desktop (it starts its own X server):
//   bash scripts/test-session.sh build/bench/bench_capture
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "gui/x_fixtures.hpp"
#include "shot/capture.hpp"

namespace {

double median_ms(const std::function<void()>& fn, int runs = 15) {
  std::vector<double> times;
  fn();  // warm-up
  for (int i = 0; i < runs; ++i) {
    const auto t = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  kova::test::PrivateXServer server(1920, 1080);
  kova::test::XClient x;
  x.paint_root_pattern();
  const double reference = median_ms([&] {
    auto cookie = xcb_get_image(x.c(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), 0, 0, 1920, 1080, ~0u);
    std::free(xcb_get_image_reply(x.c(), cookie, nullptr));
  });
  const double whole = median_ms([] {
    if (!kova::shot::capture_virtual_screen().ok()) std::abort();
  });
  const double one_to_one = median_ms([] {
    if (!kova::shot::capture_screen_rect(100, 100, 1360, 844, 1360, 844).ok()) std::abort();
  });
  const double shrunk = median_ms([] {
    if (!kova::shot::capture_screen_rect(100, 100, 1360, 844, 800, 496).ok()) std::abort();
  });
  std::printf("reference: bare X GetImage of 1920x1080: median %.1f ms\n", reference);
  std::printf("whole screen to an RGBA frame: median %.1f ms, %.2fx the reference\n", whole, whole / reference);
  std::printf("1360x844 read 1:1: median %.1f ms\n", one_to_one);
  std::printf("1360x844 shrunk to 800x496: median %.1f ms, %.2fx the 1:1 read\n", shrunk, shrunk / one_to_one);
  return 0;
}
