// How the real kova draws: with Qt Quick's software scene graph and no OpenGL driver loaded where
// the desktop's OpenGL renderer is a software one (or missing), with OpenGL otherwise or when the
// desktop names the scene graph itself; and its pages draw either way.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/graphics.hpp"
#include "support/cdp.hpp"
#include "support/launch.hpp"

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

struct Case {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  bool software;
};

TEST(Rendering, SoftwareWhereOpenGLIsSoftwareAndPagesDrawEitherWay) {
  // What this desktop offers, asked as kova asks it.
  const std::optional<std::string> renderer = platform::RendererProbe::start().result(30s);
  const bool software_desktop = !renderer || platform::is_software_renderer(*renderer);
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
    EXPECT_EQ(opengl_driver_loaded(kova.pid()), !c.software);
    EXPECT_FALSE(page.screenshot_png().empty());
  }
}

}  // namespace
}  // namespace kova::test
