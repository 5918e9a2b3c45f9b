// The real kova under the test desktop: its main window, the two web views, the page globals,
// one instance per user, closing to the tray, and the end of the program on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/screen_image.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"
#include "support/x_windows.hpp"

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
    strip.wait_for("innerWidth === " + std::to_string(width), 30s);
    EXPECT_EQ(strip.evaluate("[innerWidth, innerHeight]"), json({width, 36})) << scale;
    main.wait_for("innerWidth === " + std::to_string(width), 30s);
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
  const auto status = second.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_TRUE(eventually([] { return window_state().find("_NET_WM_STATE_HIDDEN") == std::string::npos; }))
      << window_state();
  EXPECT_TRUE(first.running());
}

std::string describe(const WindowBox& b) {
  return std::to_string(b.width) + "x" + std::to_string(b.height) + "+" + std::to_string(b.x) + "+" +
         std::to_string(b.y);
}

// Where window "main" is on screen (the only visible window titled "kova" here).
std::optional<WindowBox> main_window_box() { return visible_window_box("kova"); }

// The pointer's cursor as the X server shows it (XFixes): its size, hot spot and pixels.
struct CursorImage {
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::vector<std::uint32_t> pixels;
  bool operator==(const CursorImage&) const = default;
};

class CursorReader {
 public:
  CursorReader() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("can't reach the X server");
    free(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 4, 0), nullptr));
  }
  ~CursorReader() { xcb_disconnect(connection_); }
  CursorReader(const CursorReader&) = delete;
  CursorReader& operator=(const CursorReader&) = delete;

  CursorImage current() {
    CursorImage image;
    xcb_xfixes_get_cursor_image_reply_t* reply =
        xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), nullptr);
    if (!reply) return image;
    image = {reply->width, reply->height, reply->xhot, reply->yhot, {}};
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
    image.pixels.assign(pixels, pixels + xcb_xfixes_get_cursor_image_cursor_image_length(reply));
    free(reply);
    return image;
  }

 private:
  xcb_connection_t* connection_;
};

// What Qt shows for each of these shapes on this display: the cursors of a window of this test's
// own, read back from the X server (kova's Qt and cursor theme are the same).
std::map<Qt::CursorShape, CursorImage> qt_cursors(CursorReader& reader, const std::vector<Qt::CursorShape>& shapes) {
  static int argc = 1;
  static char name[] = "cursor-reference";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  QWindow window;
  window.setFlags(Qt::Window | Qt::FramelessWindowHint);
  window.setGeometry(800, 400, 200, 200);
  window.show();
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return window.isExposed();
  }));
  xdotool({"mousemove", "900", "500"});
  std::vector<CursorImage> seen{reader.current()};  // the window's own (or the root window's) cursor
  std::map<Qt::CursorShape, CursorImage> out;
  for (Qt::CursorShape shape : shapes) {
    window.setCursor(shape);
    // Each shape differs from those before it: the new one is on screen once the image does.
    EXPECT_TRUE(eventually([&] {
      QCoreApplication::processEvents();
      out[shape] = reader.current();
      return std::find(seen.begin(), seen.end(), out[shape]) == seen.end();
    })) << "shape "
        << shape;
    seen.push_back(out[shape]);
  }
  return out;
}

// The window has no system frame: its edges and corners, pressed and dragged with the real
// pointer, resize it through the window manager (openbox), down to its minimum size; a double
// press on the strip's free space still restores it.
TEST(MainWindow, EdgesAndCornersResizeTheWindowWithThePointer) {
  CursorReader cursor;
  const std::map<Qt::CursorShape, CursorImage> shapes =
      qt_cursors(cursor, {Qt::SizeHorCursor, Qt::SizeVerCursor, Qt::SizeFDiagCursor, Qt::SizeBDiagCursor});
  LaunchedProgram app(kova_options());
  app.start();
  CdpClient strip = app.attach(url_contains("kova://localhost/tabs.html"));
  strip.wait_for("document.readyState === 'complete'");
  ASSERT_TRUE(eventually([] { return window_state().find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos; }));
  const json grow = strip.evaluate(
      "(() => { const r = document.querySelector('.grow').getBoundingClientRect();"
      " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(grow[0].get<int>()), std::to_string(grow[1].get<int>()), "click",
                       "--repeat", "2", "--delay", "100", "1"}));
  ASSERT_TRUE(eventually([] { return window_state().find("_NET_WM_STATE_MAXIMIZED") == std::string::npos; }))
      << window_state();
  WindowBox box;
  ASSERT_TRUE(eventually([&] {
    const auto now = main_window_box();
    if (!now || now->width >= 1920) return false;
    box = *now;
    return true;
  }));

  // Over each edge and corner the pointer shows the resize cursor of that direction, inside the
  // page's own again.
  const int w = box.width, h = box.height;
  struct Point {
    std::string where;
    int x, y;  // relative to the window's corner
    Qt::CursorShape shape;
  };
  for (const Point& p : std::vector<Point>{{"right edge", w - 2, h / 2, Qt::SizeHorCursor},
                                           {"left edge", 0, h / 2, Qt::SizeHorCursor},
                                           {"top edge", w / 2, 1, Qt::SizeVerCursor},
                                           {"bottom edge", w / 2, h - 1, Qt::SizeVerCursor},
                                           {"top-left corner", 1, 0, Qt::SizeFDiagCursor},
                                           {"bottom-right corner", w - 1, h - 2, Qt::SizeFDiagCursor},
                                           {"top-right corner", w - 1, 1, Qt::SizeBDiagCursor},
                                           {"bottom-left corner", 0, h - 1, Qt::SizeBDiagCursor}}) {
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(box.x + p.x), std::to_string(box.y + p.y)}));
    EXPECT_TRUE(eventually([&] { return cursor.current() == shapes.at(p.shape); })) << p.where;
  }
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(box.x + w / 2), std::to_string(box.y + h / 2)}));
  EXPECT_TRUE(eventually([&] {
    const CursorImage now = cursor.current();
    return std::none_of(shapes.begin(), shapes.end(), [&](const auto& s) { return s.second == now; });
  })) << "a resize cursor stayed inside the window";

  struct Case {
    std::string where;
    int from_x, from_y;  // the point pressed, relative to the window's corner
    int dx, dy;          // how far the pointer is dragged
    int expect_dx, expect_dy, expect_dw, expect_dh;
  };
  // Each drag starts from where the one before left the window.
  const std::vector<Case> cases = {
      {"right edge", w - 2, h / 2, 120, 0, 0, 0, 120, 0},
      {"bottom edge", (w + 120) / 2, h - 1, 0, 50, 0, 0, 0, 50},
      {"left edge", 1, (h + 50) / 2, -100, 0, -100, 0, 100, 0},
      {"top edge", (w + 220) / 2, 0, 0, -60, 0, -60, 0, 60},
      {"bottom-right corner", w + 220 - 1, h + 110 - 1, -70, -30, 0, 0, -70, -30},
  };
  for (const Case& c : cases) {
    const auto before = main_window_box();
    ASSERT_TRUE(before);
    const int x = before->x + c.from_x, y = before->y + c.from_y;
    const WindowBox wanted{before->x + c.expect_dx, before->y + c.expect_dy, before->width + c.expect_dw,
                           before->height + c.expect_dh};
    // The edge is pressed and the pointer moved on while kova is held still, as on a busy machine
    // where kova reads the press together with the moves after it: the resize starts from the press.
    ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
    const bool pressed = xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1", "mousemove",
                                  std::to_string(x + c.dx), std::to_string(y + c.dy)});
    ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
    ASSERT_TRUE(pressed) << c.where;
    // The window manager takes the pointer once kova has asked it to: the pointer goes on moving
    // until the window follows.
    const bool followed = eventually([&] {
      xdotool({"mousemove", std::to_string(x + c.dx - 1), std::to_string(y + c.dy - 1), "mousemove",
               std::to_string(x + c.dx), std::to_string(y + c.dy)});
      return main_window_box() == wanted;
    });
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(followed) << c.where << ": " << describe(*main_window_box()) << ", wanted " << describe(wanted);
    ASSERT_TRUE(eventually([&] { return main_window_box() == wanted; })) << c.where;
  }

  // Down to the minimum size: the bottom-right corner dragged up to the top-left one.
  const auto before = main_window_box();
  ASSERT_TRUE(before);
  const int x = before->x + before->width - 1, y = before->y + before->height - 1;
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}));
  const WindowBox smallest{before->x, before->y, 400, 500};
  const bool followed = eventually([&] {
    xdotool({"mousemove", std::to_string(before->x + 11), std::to_string(before->y + 11), "mousemove",
             std::to_string(before->x + 10), std::to_string(before->y + 10)});
    return main_window_box() == smallest;
  });
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(followed) << describe(*main_window_box());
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
    const auto status = app.wait_exit(30s);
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
