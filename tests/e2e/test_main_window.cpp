// The real kova under the test desktop: its main window, the two web views, the page globals,
// one instance per user, closing to the tray, and the end of the program on SIGTERM.
#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/screen_image.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

LaunchOptions kova_options(std::map<std::string, std::optional<std::string>> env = {}) {
  return LaunchOptions{.program = KOVA_PROGRAM, .env = std::move(env)};
}

void write_prefs(const LaunchedProgram& app, const std::string& text) {
  const auto folder = app.data_home() / "yvu.qor.kova";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "preferences.json") << text;
}

// Web view "main" on the setup page, loaded.
CdpClient setup_page(const LaunchedProgram& app) {
  CdpClient page = app.attach(url_contains("kova://localhost/setup.html"));
  page.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  return page;
}

TEST(MainWindow, TheStripAndTheSetupPageFillTheMaximisedWindowAtScaleOneAndOneAndAHalf) {
  for (const std::string scale : {"1", "1.5"}) {
    LaunchedProgram app(kova_options({{"QT_SCALE_FACTOR", scale}}));
    app.start();
    CdpClient strip = app.attach(url_contains("kova://localhost/tabs.html"));
    CdpClient main = app.attach(url_contains("kova://localhost/setup.html"));
    const double s = std::stod(scale);
    const json screen = main.evaluate("[screen.width, screen.height, devicePixelRatio]");
    EXPECT_DOUBLE_EQ(screen[2].get<double>(), s) << scale;
    const int width = screen[0], height = screen[1];  // logical pixels
    strip.wait_for("innerWidth === " + std::to_string(width), 10s);
    EXPECT_EQ(strip.evaluate("[innerWidth, innerHeight]"), json({width, 36})) << scale;
    main.wait_for("innerWidth === " + std::to_string(width), 10s);
    EXPECT_EQ(main.evaluate("[innerWidth, innerHeight]"), json({width, height - 36})) << scale;
  }
}

TEST(MainWindow, TheStripIsPaintedAboveThePortalWebView) {
  LaunchedProgram app(kova_options());
  app.start();
  CdpClient strip = app.attach(url_contains("kova://localhost/tabs.html"));
  strip.wait_for("document.readyState === 'complete'");
  setup_page(app);
  const json rgb =
      strip.evaluate("getComputedStyle(document.body).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number)");
  // The screen is read again until the strip's colour is there (or the deadline passes): the
  // window is painted some time after its pages have loaded.
  QImage screen;
  json top;
  const bool painted = eventually([&] {
    screen = screen_image();
    if (screen.isNull()) return false;
    const QColor pixel = screen.pixelColor(screen.width() / 2, 4);
    top = json({pixel.red(), pixel.green(), pixel.blue()});
    return top == rgb;
  });
  ASSERT_FALSE(screen.isNull()) << "no screenshot (is ImageMagick's import installed?)";
  EXPECT_TRUE(painted) << "the strip's own background is on screen: " << top << " where " << rgb;
}

TEST(MainWindow, PortalWebViewsCarryThePageGlobals) {
  LaunchedProgram app(kova_options());
  app.start();
  CdpClient main = setup_page(app);
  EXPECT_EQ(main.evaluate("[window.__KOVA_DOMAIN__, window.__KOVA_APP__]"),
            json({build::kPortalDomain, {{"platform", "linux"}, {"version", build::kVersion}}}));
  CdpClient strip = app.attach(url_contains("kova://localhost/tabs.html"));
  strip.wait_for("document.readyState === 'complete'");
  EXPECT_EQ(strip.evaluate("typeof window.__KOVA_DOMAIN__"), "undefined") << "the strip is no portal web view";
}

TEST(MainWindow, ASecondStartHandsOverAndShowsTheFirst) {
  LaunchedProgram first(kova_options());
  first.start();
  setup_page(first).evaluate("__FW__.window.getCurrentWindow().minimize()");
  ASSERT_TRUE(eventually([] { return window_state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }))
      << window_state();

  LaunchOptions options = kova_options();
  options.devtools = false;
  LaunchedProgram second(options);
  second.start();
  const auto status = second.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_TRUE(eventually([] { return window_state().find("_NET_WM_STATE_HIDDEN") == std::string::npos; }))
      << window_state();
  EXPECT_TRUE(first.running());
}

TEST(MainWindow, ClosingEndsKovaUnlessItStaysInTheTray) {
  {
    LaunchedProgram app(kova_options());
    app.start();
    CdpClient page = setup_page(app);
    try {
      page.evaluate("__FW__.window.getCurrentWindow().close(); true");
    } catch (const CdpError& e) {
      // kova may end before the answer to this evaluation is out: that it ends is checked below.
      if (std::string(e.what()).find("socket closed") == std::string::npos) throw;
    }
    const auto status = app.wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "closing with closeToTray off did not end kova";
    EXPECT_TRUE(status->success()) << status->describe();
  }
  {
    // With closeToTray on and no tray icon to bring it back, the window is minimised instead.
    LaunchedProgram app(kova_options());
    write_prefs(app, R"({"closeToTray":true})");
    app.start();
    setup_page(app).evaluate("__FW__.window.getCurrentWindow().close(); true");
    EXPECT_TRUE(eventually([] { return window_state().find("_NET_WM_STATE_HIDDEN") != std::string::npos; }))
        << window_state();
    EXPECT_TRUE(app.running());
  }
}

TEST(MainWindow, SigtermEndsTheEventLoopAndTheProgramCleanly) {
  LaunchedProgram app(kova_options());
  app.start();
  const ExitStatus status = app.stop();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << app.stderr_text();
}

// A page that opens foreign addresses without the user asking (100 window.open calls in a row)
// starts a few openers, not one each; what the user asks for with a gesture still goes.
TEST(MainWindow, AStormOfForeignWindowsStartsOnlyAFewOpeners) {
  TempFolder bin("kova-opener");
  const std::filesystem::path log = bin.path() / "opened.txt";
  {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  LaunchedProgram app(kova_options({{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}}));
  app.start();
  CdpClient page = setup_page(app);
  const auto lines = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const auto began = std::chrono::steady_clock::now();
  page.call("Runtime.evaluate",
            {{"expression", "for (let i = 0; i < 100; i++) window.open('https://example.org/storm/' + i); true"},
             {"userGesture", false}},
            60s);
  ASSERT_TRUE(eventually([&] { return lines() >= 3; })) << lines();
  // With a gesture: it goes, after every request of the storm has been judged.
  page.evaluate("window.open('https://example.org/asked'); true");
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("https://example.org/asked") != std::string::npos;
  }));
  // Three at once, then one for every ten seconds the storm lasted (the engine is slow to refuse
  // a hundred windows on a busy machine); and one more that the engine counts as asked for: the
  // test's own evaluations (the waits above) leave the page a moment of user activation.
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(lines() - 1, 4 + lasted.count() / 10) << "in " << lasted.count() << " s";
  EXPECT_TRUE(app.running());
}

// Without an X11 display kova says what it needs and ends with a status of its own, rather than
// with the toolkit's advice to reinstall and an abort.
TEST(MainWindow, WithoutADisplayKovaSaysItNeedsX11) {
  for (const std::optional<std::string>& display : {std::optional<std::string>(), std::optional<std::string>(":97")}) {
    LaunchOptions options = kova_options({{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}});
    options.devtools = false;
    LaunchedProgram app(options);
    app.start();
    const std::optional<ExitStatus> status = app.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{false, 3})) << status->describe() << "\n" << app.stderr_text();
    EXPECT_EQ(app.stderr_text().rfind("kova needs an X11 display, and ", 0), 0u) << app.stderr_text();
  }
}

}  // namespace
}  // namespace kova::test
