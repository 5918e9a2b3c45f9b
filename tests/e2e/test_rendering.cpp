// How the real kova draws: with Qt Quick's software scene graph and no OpenGL driver loaded where
// the desktop's OpenGL renderer is a software one (or missing), with OpenGL otherwise or when the
// desktop names the scene graph itself; and its pages draw either way.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/screen_image.hpp"
#include "support/session.hpp"

namespace kova::test {
namespace {

// An OpenGL driver of Mesa's (/dri/) or the software renderer's LLVM is mapped in the process.
bool opengl_driver_loaded(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/dri/") != std::string::npos || line.find("libLLVM") != std::string::npos) return true;
  return false;
}

// A few frames of one colour drawn on a canvas, recorded as VP8 in WebM, then decoded and played
// in a video that fills the window: answers the colour of the video's frame read back.
constexpr const char* kVideo = R"((async () => {
  const c = document.createElement('canvas');
  c.width = 64;
  c.height = 48;
  const g = c.getContext('2d');
  const recorder = new MediaRecorder(c.captureStream(30), {mimeType: 'video/webm;codecs=vp8'});
  const chunks = [];
  recorder.ondataavailable = e => chunks.push(e.data);
  const stopped = new Promise(r => recorder.onstop = r);
  recorder.start();
  for (let i = 0; i < 30; i++) {
    g.fillStyle = 'rgb(40, 160, 220)';
    g.fillRect(0, 0, 64, 48);
    await new Promise(r => requestAnimationFrame(r));
  }
  recorder.stop();
  await stopped;
  const v = document.createElement('video');
  v.muted = true;
  v.style.cssText = 'position: fixed; inset: 0; width: 100vw; height: 100vh; object-fit: fill; z-index: 2147483647';
  v.src = URL.createObjectURL(new Blob(chunks, {type: 'video/webm'}));
  document.body.appendChild(v);
  await new Promise((resolve, reject) => {
    v.onloadeddata = resolve;
    v.onerror = () => reject('the video did not load: ' + (v.error && v.error.message));
  });
  const shown = new Promise(r => v.requestVideoFrameCallback(r));
  await v.play();
  await shown;
  v.pause();
  const o = document.createElement('canvas');
  o.width = 64;
  o.height = 48;
  const og = o.getContext('2d');
  og.drawImage(v, 0, 0);
  return Array.from(og.getImageData(32, 24, 1, 1).data.slice(0, 3));
})())";

// Whether two colours differ by at most `tolerance` in each channel (VP8 is lossy).
bool near(const nlohmann::json& rgb, int r, int g, int b, int tolerance = 24) {
  return rgb.is_array() && rgb.size() == 3 && std::abs(rgb[0].get<int>() - r) <= tolerance &&
         std::abs(rgb[1].get<int>() - g) <= tolerance && std::abs(rgb[2].get<int>() - b) <= tolerance;
}

// The OpenGL renderer that glxinfo reports for the display, or nullopt when it makes no context.
std::optional<std::string> glx_renderer() {
  const ProgramOutput out = run_program({"glxinfo", "-B"});
  const std::string key = "OpenGL renderer string: ";
  const auto at = out.text.find(key);
  if (out.status != 0 || at == std::string::npos) return std::nullopt;
  const auto end = out.text.find('\n', at);
  return out.text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// Mesa's renderers that draw on the processor, by the names they give.
bool draws_on_the_processor(std::string renderer) {
  for (char& c : renderer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe"})
    if (renderer.find(name) != std::string::npos) return true;
  return false;
}

struct Case {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  bool software;
};

TEST(Rendering, SoftwareWhereOpenGLIsSoftwareAndPagesDrawEitherWay) {
  // What this desktop offers, asked of the X server's OpenGL by glxinfo, not as kova asks it.
  const std::optional<std::string> renderer = glx_renderer();
  const bool software_desktop = !renderer || draws_on_the_processor(*renderer);
  const Case cases[] = {
      {"kova's own choice", {{"QT_QUICK_BACKEND", std::nullopt}, {"QSG_RHI_BACKEND", std::nullopt}}, software_desktop},
      {"the desktop names OpenGL", {{"QT_QUICK_BACKEND", std::nullopt}, {"QSG_RHI_BACKEND", "opengl"}}, false},
      {"the desktop names software", {{"QT_QUICK_BACKEND", "software"}, {"QSG_RHI_BACKEND", std::nullopt}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchedProgram kova({.program = KOVA_PROGRAM, .env = c.env});
    kova.start();
    CdpClient page = kova.attach(url_contains("kova://localhost/setup.html"), 30s);
    page.wait_for("performance.getEntriesByName('first-contentful-paint').length === 1", 30s);
    // A canvas draws.
    EXPECT_EQ(page.evaluate(R"((() => {
      const c = document.createElement('canvas');
      const g = c.getContext('2d');
      g.fillStyle = 'rgb(200, 30, 60)';
      g.fillRect(0, 0, 4, 4);
      return Array.from(g.getImageData(1, 1, 1, 1).data);
    })())"),
              nlohmann::json({200, 30, 60, 255}));
    // Without OpenGL the engine offers no WebGL (with a software OpenGL it may not either).
    if (c.software) {
      EXPECT_EQ(page.evaluate("!!document.createElement('canvas').getContext('webgl')"), false);
    }
    // A video decodes and plays, and its frame is on the screen. The setup page's policy refuses a
    // blob: source; DevTools lifts it for this test.
    page.call("Page.setBypassCSP", {{"enabled", true}});
    page.reload(30s);
    page.wait_for("performance.getEntriesByName('first-contentful-paint').length === 1", 30s);
    const nlohmann::json frame = page.evaluate(kVideo, true, 60s);
    EXPECT_TRUE(near(frame, 40, 160, 220)) << frame;
    // The video fills the view, so the middle of the window (the view lies a strip's height below
    // its top) is a point of it.
    const nlohmann::json viewport = page.evaluate("[screenX, screenY, innerWidth, innerHeight, devicePixelRatio]");
    QRgb seen = 0;
    EXPECT_TRUE(eventually([&] {
      const QImage screen = screen_image();
      const double scale = viewport[4].get<double>();
      const int x = static_cast<int>((viewport[0].get<double>() + viewport[2].get<double>() / 2) * scale);
      const int y = static_cast<int>((viewport[1].get<double>() + viewport[3].get<double>() / 2) * scale);
      if (!screen.valid(x, y)) return false;
      seen = screen.pixel(x, y);
      return near(nlohmann::json({qRed(seen), qGreen(seen), qBlue(seen)}), 40, 160, 220);
    })) << "the screen shows "
        << qRed(seen) << ", " << qGreen(seen) << ", " << qBlue(seen);
    EXPECT_EQ(opengl_driver_loaded(kova.pid()), !c.software);
    EXPECT_FALSE(page.screenshot_png().empty());
  }
}

}  // namespace
}  // namespace kova::test
