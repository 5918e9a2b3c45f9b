// The window menu's accelerators in the real kova, typed through X (DevTools input never reaches
// Qt's shortcuts) while the focus is inside a web view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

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

  // Ctrl+Shift+T opens a terminal tab with the default profile.
  ASSERT_EQ(xdotool("mousemove 960 700 click 1"), 0);
  ASSERT_EQ(xdotool("key --clearmodifiers ctrl+shift+t"), 0);
  strip.wait_for("document.querySelectorAll('#tabs .tab').length === 2", 10s);
  app.attach(url_contains("kova://localhost/terminal.html?tab=term-1&profile="));
}

// The pop-up application menu, chosen from with the keyboard: "Change WireGuard config…" shows the
// setup page's change notice; "Quit" ends kova with exit code 0.
TEST(AppMenu, ChangeShowsTheChangeNoticeAndQuitEndsKova) {
  LaunchedProgram app(LaunchOptions{.program = KOVA_PROGRAM});
  app.start();
  CdpClient main = app.attach(url_contains("kova://localhost/setup.html"));
  main.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  ASSERT_EQ(xdotool("search --sync --name '^kova$' windowactivate --sync"), 0);
  ASSERT_EQ(xdotool("mousemove 960 300"), 0);

  // New terminal tab, New terminal ▸, Reload kova, Change WireGuard config…, Quit.
  main.evaluate("__FW__.core.invoke('app_menu')");
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(xdotool("key --delay 150 Down Down Down Down Return"), 0);
  main.wait_for("location.hash === '#change'", 10s);

  main.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  main.evaluate("__FW__.core.invoke('app_menu')");
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(xdotool("key --delay 150 Up Return"), 0);
  const auto status = app.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "Quit did not end kova";
  EXPECT_TRUE(status->success()) << status->describe();
}

}  // namespace
}  // namespace kova::test
