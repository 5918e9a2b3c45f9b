// The flyout's placement and height, the re-open guard, flyout.log, and the media relay's rules.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "music/flyout_log.hpp"
#include "music/placement.hpp"
#include "music/relay.hpp"
#include "support/temp_folder.hpp"

namespace kova::music {
namespace {

using std::chrono::milliseconds;

// Builds a Monitor from its full bounds, work area and scale; the scale defaults to 1, so logical
// and physical pixels match unless a case says otherwise.
Monitor monitor(PixelRect bounds, PixelRect work, double scale = 1) { return Monitor{bounds, work, scale}; }

// Each expected point keeps the flyout 12 logical pixels inside the work area, with the flyout 360
// logical pixels wide. Panel at the bottom: x = 1920 - 12 - 360 = 1548 and y = 1040 - 12 - 400 =
// 628. Panel on the right: x = 1860 - 12 - 360 = 1488. Panel at the top: y = 40 + 12 = 52.
TEST(FlyoutPlacement, ByTheTrayOnEachEdgeAndWithoutARectangle) {
  const PixelRect screen{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    Monitor m;
    PixelRect icon;
    double height;
    PixelPoint at;
  } cases[] = {
      {"panel at the bottom", monitor(screen, {0, 0, 1920, 1040}), {1850, 1048, 24, 24}, 400, {1548, 628}},
      {"panel at the top: hangs below it", monitor(screen, {0, 40, 1920, 1040}), {1850, 8, 24, 24}, 400, {1548, 52}},
      {"panel on the left", monitor(screen, {60, 0, 1860, 1080}), {18, 1040, 24, 24}, 400, {1548, 668}},
      {"panel on the right", monitor(screen, {0, 0, 1860, 1080}), {1878, 1040, 24, 24}, 400, {1488, 668}},
      {"no rectangle: a point at the pointer", monitor(screen, {0, 0, 1920, 1040}), {700, 500, 1, 1}, 300, {1548, 728}},
      {"150 %", monitor({0, 0, 960, 600}, {0, 0, 960, 600}, 1.5), {900, 590, 20, 10}, 300, {402, 132}},
      {"a work area narrower than the flyout: 12 from its left",
       monitor(screen, {100, 0, 300, 1080}),
       {150, 1070, 4, 4},
       400,
       {112, 668}},
      {"second screen at scale 2",
       monitor({1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2),
       {4400, 1410, 32, 32},
       400,
       {3736, 576}},
      {"saturated", monitor({0, 0, 1, 1}, {1e12, -1e12, 10, 10}), {0, 0, 1, 1}, 400, {2147483647, -2147483647 - 1}},
  };
  // At scale 2 the margin is 24 and the flyout is 720 x 800 physical pixels, so x = 1920 + 2560 -
  // 24 - 720 = 3736. In the narrow work area the right edge would give 100 + 300 - 12 - 360 = 28,
  // so the left margin gives 112 instead. The saturated case expects the limits of a 32-bit int.
  for (const Case& c : cases) {
    EXPECT_EQ(flyout_position(c.m, tray_anchor(c.icon), c.height), c.at) << c.what;
  }
}

TEST(FlyoutPlacement, TheVisibleEdgesStandTwelveLogicalPixelsInside) {
  // 150 %: the flyout is 540 x 450 physical pixels; its right edge at 960 - 18, its bottom at 600 - 18.
  const Monitor m = monitor({0, 0, 960, 600}, {0, 0, 960, 600}, 1.5);
  // The anchor sits at the bottom centre, yet the work area's corner sets the point: p.x = 942 -
  // 540 = 402.
  const PixelPoint p = flyout_position(m, {480, 600}, 300);
  EXPECT_EQ(p.x + kFlyoutWidth * 1.5, 942);
  EXPECT_EQ(p.y + 300 * 1.5, 582);
}

TEST(FlyoutPlacement, TheMonitorHoldingTheAnchor) {
  const std::vector<Monitor> monitors = {
      monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}),
      monitor({1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2),
      monitor({-1280, 200, 1280, 1024}, {-1280, 200, 1280, 1024}),
  };
  // monitor_at returns the index of the monitor whose bounds hold the point, as half-open ranges.
  // Monitor 1 spans x 1920 to 4480 and y 0 to 1440, so (4416, 1410) falls in it.
  EXPECT_EQ(monitor_at(monitors, 1900, 1060), 0u);
  EXPECT_EQ(monitor_at(monitors, 1920, 0), 1u);  // the left edge belongs to the monitor, the right one doesn't
  EXPECT_EQ(monitor_at(monitors, 4416, 1410), 1u);
  EXPECT_EQ(monitor_at(monitors, -10, 1000), 2u);
  EXPECT_EQ(monitor_at(monitors, -10, 100), std::nullopt);  // between the screens
  EXPECT_EQ(monitor_at({}, 0, 0), std::nullopt);
  // tray_anchor takes the icon's horizontal centre and its top edge: 100 + 31 / 2 = 115.5, with y
  // staying 1050.
  const Anchor a = tray_anchor({100, 1050, 31, 30});
  EXPECT_DOUBLE_EQ(a.x, 115.5);
  EXPECT_DOUBLE_EQ(a.y, 1050);
}

// With no monitor, heights are held between 120 and 700. A monitor limits the height to its
// logical work height less 24: 1200 / 1.5 - 24 = 776 and 700 - 24 = 676. A 250-high area still
// yields 300.
TEST(FlyoutHeight, ClampedToTheWorkAreaAndRounded) {
  const auto work_high = [](double h, double scale) {
    return std::optional<Monitor>(monitor({0, 0, 1920, h}, {0, 0, 1920, h}, scale));
  };
  struct Case {
    double asked;
    std::optional<Monitor> m;
    double height;
  } cases[] = {
      {50, std::nullopt, 120},          {900, std::nullopt, 700},
      {900, work_high(700, 1), 676},    {900, work_high(250, 1), 300},
      {900, work_high(1200, 1.5), 776}, {100.4, std::nullopt, 120},
      {100.6, std::nullopt, 120},       {455.5, work_high(1040, 1), 456},
      {455.4, work_high(1040, 1), 455}, {std::numeric_limits<double>::quiet_NaN(), std::nullopt, 120},
  };
  // Fractions round to the nearest pixel, so 455.5 gives 456 and 455.4 gives 455. Anything under
  // 120, NaN included, gives 120.
  for (const Case& c : cases) EXPECT_EQ(flyout_height_for(c.asked, c.m), c.height) << c.asked;
}

// The guard is the half-open span from 0 up to 400 ms; a negative elapsed time is outside it.
TEST(FlyoutGuard, FourHundredMillisecondsAfterAFocusLoss) {
  EXPECT_TRUE(within_reopen_guard(milliseconds(0)));
  EXPECT_TRUE(within_reopen_guard(milliseconds(399)));
  EXPECT_FALSE(within_reopen_guard(milliseconds(400)));
  EXPECT_FALSE(within_reopen_guard(std::chrono::seconds(3)));
  EXPECT_FALSE(within_reopen_guard(milliseconds(-5)));
}

// Reads the whole file through its stream buffer, so the log's newlines are compared byte for
// byte.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A line is the whole seconds since the Unix epoch, a space, the message and a newline; a time
// before the epoch is written as 0.
TEST(FlyoutLog, LinesAppendedWithTheUnixTime) {
  using std::chrono::system_clock;
  EXPECT_EQ(flyout_log_line(system_clock::time_point(std::chrono::seconds(1700000000)), "flyout: no screen"),
            "1700000000 flyout: no screen\n");
  EXPECT_EQ(flyout_log_line(system_clock::time_point(std::chrono::seconds(-20)), "flyout: x"), "0 flyout: x\n");

  test::TempFolder temp;
  // data/logs does not exist yet, so appending must create the folders first; the two calls land
  // in call order.
  const auto logs = temp.path() / "data" / "logs";
  append_flyout_log(logs, "flyout: one", system_clock::time_point(std::chrono::seconds(5)));
  append_flyout_log(logs, "flyout: two", system_clock::time_point(std::chrono::seconds(6)));
  EXPECT_EQ(read_text(logs / "flyout.log"), "5 flyout: one\n6 flyout: two\n");

  // A file where the folder should be: nothing is written, nothing thrown.
  std::ofstream(temp.path() / "blocked") << "x";
  EXPECT_NO_THROW(append_flyout_log(temp.path() / "blocked" / "logs", "flyout: lost"));
  EXPECT_NO_THROW(append_flyout_log({}, "flyout: lost"));
  EXPECT_EQ(read_text(temp.path() / "blocked"), "x");
}

// Only an object whose state is exactly the lowercase string stopped counts.
TEST(MusicRelay, StoppedReports) {
  EXPECT_TRUE(is_stopped_report(fw::Json::parse(R"({"state":"stopped","title":"x"})")));
  for (const char* text : {R"({"state":"playing"})", R"({"state":"Stopped"})", R"({"state":""})", R"({})", "null", "3",
                           R"("stopped")", R"(["stopped"])", R"({"state":null})"})
    EXPECT_FALSE(is_stopped_report(fw::Json::parse(text))) << text;
}

// take_report returns whether the report is taken, and updates owner as it goes. A playing report
// makes its page the owner. A stopped report from another page is refused while the owner's view
// exists. The owner's own stopped report clears the owner, as does any stopped report once the
// owner's view has gone.
TEST(MusicRelay, TheOwnerFollowsTheReports) {
  std::optional<std::string> owner;
  std::set<std::string> views = {"main", "app-2"};
  auto exists = [&views](const std::string& label) { return views.count(label) > 0; };
  EXPECT_TRUE(take_report(owner, "app-2", false, exists));
  EXPECT_EQ(owner, "app-2");
  EXPECT_FALSE(take_report(owner, "main", true, exists));  // another page stops while app-2 plays
  EXPECT_EQ(owner, "app-2");
  EXPECT_TRUE(take_report(owner, "app-2", true, exists));  // the owner stops
  EXPECT_EQ(owner, std::nullopt);
  EXPECT_TRUE(take_report(owner, "app-2", false, exists));
  views.erase("app-2");  // its tab closed
  EXPECT_TRUE(take_report(owner, "main", true, exists));
  EXPECT_EQ(owner, std::nullopt);
  EXPECT_TRUE(take_report(owner, "main", true, exists));  // no owner: a stopped report is taken
}

// A report from app-2 reaches main and the other app-N pages only; the sender never hears itself.
TEST(MusicRelay, WhoHearsAReport) {
  struct Case {
    const char* label;
    bool hears;
  } cases[] = {{"main", true},    {"app-1", true},  {"app-2", false}, {"tabs", false},
               {"term-3", false}, {"music", false}, {"app", false},   {"application", false}};
  for (const Case& c : cases) EXPECT_EQ(hears_remote_report(c.label, "app-2"), c.hears) << c.label;
  EXPECT_FALSE(hears_remote_report("main", "main"));
}

// The detail's JSON dump goes inside a kova:-prefixed CustomEvent; seconds are kept only when
// given as a number, and a null pointer or a string becomes null.
TEST(MusicRelay, ScriptsAndDetails) {
  EXPECT_EQ(
      portal_event_script("music", player_action_detail("seekto", nullptr)),
      "window.dispatchEvent(new CustomEvent('kova:music', { detail: {\"action\":\"seekto\",\"seconds\":null} }))");
  const fw::Json seconds = 73.5;
  EXPECT_EQ(player_action_detail("seekto", &seconds).dump(), R"({"action":"seekto","seconds":73.5})");
  const fw::Json text = "a";
  EXPECT_EQ(player_action_detail("next", &text).dump(), R"({"action":"next","seconds":null})");
  // Outside text stays inside its JSON string.
  EXPECT_EQ(portal_event_script("music-remote", fw::Json{{"title", "'); alert(1); //</script>"}}),
            "window.dispatchEvent(new CustomEvent('kova:music-remote', { detail: "
            "{\"title\":\"'); alert(1); //</script>\"} }))");
  for (const char* a : {"play", "pause", "next", "previous", "mute", "seekto", "volume"})
    EXPECT_TRUE(is_player_action(a));
  for (const char* a : {"Play", "", "open", "close", "stop"}) EXPECT_FALSE(is_player_action(a)) << a;
}

// quick_action matches names case-sensitively. The files switch is null while unknown, and its
// target is on unless files is known to be on.
TEST(MusicRelay, QuickTilesAndSwitches) {
  ASSERT_TRUE(quick_action("music"));
  EXPECT_EQ(quick_action("music")->target, "/music");
  EXPECT_EQ(quick_action("commander")->target, "/commander");
  EXPECT_EQ(quick_action("dashboard")->kind, "open");
  EXPECT_FALSE(quick_action("Music"));
  EXPECT_FALSE(quick_action(""));
  EXPECT_EQ(flyout_switches(false, true, std::nullopt).dump(), R"({"awake":false,"browser":true,"files":null})");
  EXPECT_EQ(flyout_switches(true, false, false).dump(), R"({"awake":true,"browser":false,"files":false})");
  EXPECT_EQ(files_switch_target(std::nullopt), "on");
  EXPECT_EQ(files_switch_target(false), "on");
  EXPECT_EQ(files_switch_target(true), "off");
}

}  // namespace
}  // namespace kova::music
