// The window menu's accelerators in the real kova, typed through X (DevTools input never reaches
// Qt's shortcuts) while the focus is inside a web view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/cdp.hpp"
#include "support/launch.hpp"

namespace kova::test {
namespace {

int xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

TEST(WindowMenu, AcceleratorsActWhileTheFocusIsInsideAWebView) {
  LaunchedProgram app(LaunchOptions{.program = KOVA_PROGRAM});
  app.start();
  CdpClient main = app.attach(url_contains("kova://localhost/setup.html"));
  main.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  CdpClient strip = app.attach(url_contains("kova://localhost/tabs.html"));
  strip.wait_for("document.readyState === 'complete'");

  // Focus the setup page with a real click in the middle of the screen.
  ASSERT_EQ(xdotool("search --sync --name '^kova$' windowactivate --sync"), 0);
  ASSERT_EQ(xdotool("mousemove 960 700 click 1"), 0);
  main.wait_for("document.hasFocus()", 5s);

  // Ctrl+R reloads web view "main".
  main.evaluate("window.__before_reload = true");
  ASSERT_EQ(xdotool("key --clearmodifiers ctrl+r"), 0);
  main.wait_for("window.__before_reload === undefined && document.readyState === 'complete'", 10s);

  // Ctrl+Shift+T asks for a terminal tab; terminals are not there yet and the strip says so.
  ASSERT_EQ(xdotool("mousemove 960 700 click 1"), 0);
  ASSERT_EQ(xdotool("key --clearmodifiers ctrl+shift+t"), 0);
  strip.wait_for("document.body.innerText.includes(\"Couldn't open a terminal: Terminals aren't available.\")", 10s);
}

}  // namespace
}  // namespace kova::test
