// The media flyout in the real kova under the test desktop (Xvfb with openbox): a fake tray host
// (a StatusNotifierWatcher on the test bus) lets kova show its tray icon, whose Activate call is a
// left click; the flyout opens beside the pointer (this tray host tells no icon rectangle), hides
// on a second click and on focus loss, follows flyout_resize; the test portal's pages are the
// players of the media relay; the switches answer and follow the portal and browser sharing; its
// colours follow the desktop's light or dark setting (GSettings and a fake settings portal).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kova_e2e.hpp"
#include "support/screen_image.hpp"
#include "support/session.hpp"
#include "support/sound_server.hpp"
#include "support/tray_flyout.hpp"
#include "support/window_moves.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every portal page keeps the 'kova:' events it receives.
const char* kPortalPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Portal</title><p>Portal</p><script>window.got = [];"
    " for (const name of ['kova:music', 'kova:music-remote', 'kova:quick'])"
    " window.addEventListener(name, e => window.got.push({name, detail: e.detail}));</script>";

using Geometry = WindowBox;

// The visible X windows titled exactly "kova" that are 360 pixels wide: the flyout.
std::optional<Geometry> visible_flyout() {
  for (const std::string& id : visible_windows("kova"))
    if (const std::optional<Geometry> g = window_box(id); g && g->width == 360) return g;
  return std::nullopt;
}

// The X window of window "main" (titled "kova", wider than the flyout).
std::string main_window_id() {
  const ProgramOutput found = run_program({"xdotool", "search", "--name", "^kova$"});
  std::istringstream ids(found.text);
  for (std::string id; std::getline(ids, id);) {
    const ProgramOutput info = run_program({"xwininfo", "-id", id});
    if (info.text.find("Width: 360\n") == std::string::npos &&
        info.text.find("Map State: IsViewable") != std::string::npos)
      return id;
  }
  return {};
}

class FlyoutTest : public DirectPortalTest {
 protected:
  void SetUp() override {
    Env env = {// Browser sharing writes the desktop's proxy setting: here a keyfile in the test's own HOME.
               {"GSETTINGS_BACKEND", "keyfile"},
               // No system bus (and so no logind) of this machine: keep-awake finds only what a test offers.
               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kova-test-system-bus"}};
    env.merge(extra_env());
    make_kova({.portal = {.pages = {{"index.html", kPortalPage}}}, .env = std::move(env)});
    for (const char* name : {"player", "music"}) fs::create_symlink("index.html", portal_->root_dir() / name);
    // The tray host runs before kova asks whether the desktop has one.
    tray_host_ = std::make_unique<FakeTrayHost>(KOVA_FAKE_TRAY_HOST, app_->dir());
    ASSERT_TRUE(tray_host_->wait_ready());
    prepare_desktop();
    if (HasFatalFailure()) return;
    start_kova();
    attach_strip();
    ASSERT_TRUE(eventually([&] { return tray_host_->newest_item().has_value(); }))
        << "kova's tray icon never registered with the tray host; stderr: " << app_->stderr_text();
    tray_item_ = *tray_host_->newest_item();
  }

  // What a test sets up of the desktop before kova starts.
  virtual void prepare_desktop() {}
  // What a test adds to kova's environment.
  virtual Env extra_env() { return {}; }

  void open_portal() { DirectPortalTest::open_portal("Array.isArray(window.got)"); }

  // A left click on the tray icon, as the tray host reports one (Activate at the pointer). The
  // reply comes once kova has handled the click.
  void click_tray() {
    const ProgramOutput out = tray_host_->click(tray_item_);
    ASSERT_EQ(out.status, 0) << out.text;
  }

  // The flyout page, attached on its first opening.
  CdpClient& flyout() {
    if (!flyout_) flyout_ = attach_flyout(*app_);
    return *flyout_;
  }

  // Waits until the shown flyout has taken its page's height (the page asks for it as soon as it
  // shows, and again when its content changes size, as it may while the page still fills in what it
  // shows), its bottom edge 12 pixels above the work area's; `g` is the window's place last seen.
  bool settled(std::optional<Geometry>& g) {
    int content = 0;
    const bool done = eventually([&] {
      content =
          flyout().evaluate("Math.ceil(document.getElementById('flyout').getBoundingClientRect().height)").get<int>();
      g = visible_flyout();
      return g && g->height == std::max(content, 120) && g->y + g->height == 1080 - 12;
    });
    if (!done) ADD_FAILURE() << "the page's height is " << content;
    return done;
  }

  // Opens the flyout with a tray click under the pointer at the screen's bottom right and waits until
  // it has focus and has taken its page's height; `g` is its place then.
  void open_settled(std::optional<Geometry>& g) {
    ASSERT_TRUE(xdotool({"mousemove", "1700", "1000"}));
    ASSERT_NO_FATAL_FAILURE(click_tray());
    ASSERT_TRUE(eventually([&] { return (g = visible_flyout()).has_value(); }));
    flyout().wait_for("document.hasFocus()");
    ASSERT_TRUE(settled(g)) << "gave " << (g ? std::to_string(g->y) + "+" + std::to_string(g->height) : "nothing");
  }

  // Whether window "music" is shown, as the program itself holds it.
  bool flyout_shown() { return flyout().evaluate("__FW__.window.getCurrentWindow().isVisible()", true).get<bool>(); }

  // The 'kova:' events a portal page got so far.
  static json got(CdpClient& page) { return page.evaluate("window.got"); }

  std::unique_ptr<FakeTrayHost> tray_host_;
  std::string tray_item_;
  std::unique_ptr<CdpClient> flyout_;
};

TEST_F(FlyoutTest, TrayClicksShowAndHideItBesideThePointerAndResizeKeepsItsBottom) {
  ASSERT_TRUE(xdotool({"mousemove", "1700", "1000"}));
  click_tray();
  EXPECT_TRUE(flyout_shown());
  // No rectangle from this tray host: the screen under the pointer, 12 pixels inside the work area's
  // right and bottom edges (openbox's work area is the whole 1920 x 1080 screen).
  std::optional<Geometry> g;
  ASSERT_TRUE(eventually([&] { return (g = visible_flyout()).has_value(); }));
  EXPECT_EQ(g->x, 1920 - 360 - 12);
  EXPECT_EQ(g->y + g->height, 1080 - 12);
  flyout().wait_for("document.hasFocus()");
  // Then the window takes its page's height, the bottom edge kept.
  ASSERT_TRUE(settled(g)) << "gave " << (g ? std::to_string(g->y) + "+" + std::to_string(g->height) : "nothing");

  // The page's height decides the window's, the bottom edge kept: at least 120, at most the work
  // area less 24. Each change moves the top edge alone: the bottom edge is never seen elsewhere.
  GeometryChanges changes;
  for (const auto& [asked, height] : std::vector<std::pair<double, int>>{{50, 120}, {900.4, 900}, {5000, 1056}}) {
    EXPECT_EQ(invoke(flyout(), "flyout_resize", {{"height", asked}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] {
      g = visible_flyout();
      return g && g->height == height && g->y + g->height == 1080 - 12;
    })) << asked
        << " gave " << (g ? std::to_string(g->y) + "+" + std::to_string(g->height) : "nothing");
  }
  std::size_t seen = 0;
  for (const Geometry& c : changes.take()) {
    if (c.width != 360) continue;
    ++seen;
    EXPECT_EQ(c.y + c.height, 1080 - 12) << "the flyout was " << c.height << " high at " << c.y;
  }
  EXPECT_GE(seen, 3u);
  EXPECT_EQ(invoke(flyout(), "flyout_resize", {{"height", "tall"}}).value("error", ""),
            "invalid args `height` for command `flyout_resize`: type must be number, but is string");

  // A second click while it is shown (and kept the focus) hides it; a third shows it again.
  click_tray();
  EXPECT_FALSE(flyout_shown());
  ASSERT_TRUE(eventually([] { return !visible_flyout(); }));
  click_tray();
  EXPECT_TRUE(flyout_shown());
  ASSERT_TRUE(eventually([&] { return (g = visible_flyout()).has_value() && g->height == 1056; }));
  EXPECT_FALSE(fs::exists(app_->data_home() / "yvu.qor.kova" / "logs" / "flyout.log"));
}

// The flyout with a sound server of its own, so that its Sound section (and the list of the programs
// that play) shows.
class FlyoutWithSoundTest : public FlyoutTest {
 protected:
  Env extra_env() override { return {{"PULSE_SERVER", sound_.address()}}; }
  TestSoundServer sound_;  // outlives kova
};

TEST_F(FlyoutWithSoundTest, TheOpenSoundListKeepsTheNothingPlayingLineInViewAndTheWindowOnTheScreen) {
  std::optional<Geometry> g;
  ASSERT_NO_FATAL_FAILURE(open_settled(g));
  // A box in the page, and whether it lies whole within the window's view.
  const auto box = [&](const std::string& selector) {
    return flyout().evaluate("(() => { const r = document.querySelector(" + json(selector).dump() +
                             ").getBoundingClientRect(); return {w: r.width, h: r.height, top: r.top, bottom: r.bottom,"
                             " inside: r.top >= 0 && r.bottom <= window.innerHeight}; })()");
  };
  flyout().wait_for("!document.getElementById('mixer').classList.contains('mix-unavailable')");
  EXPECT_EQ(flyout().evaluate("document.getElementById('idle').hidden"), false) << "something plays";
  const json closed = box("#idle .idle-open");
  ASSERT_GT(closed["h"].get<double>(), 0) << closed.dump();

  flyout().click_element("#mix-toggle");
  flyout().wait_for("!document.getElementById('mix-apps').hidden");
  ASSERT_TRUE(settled(g)) << "gave " << (g ? std::to_string(g->y) + "+" + std::to_string(g->height) : "nothing");
  // The "Music" button of the line shown while nothing plays keeps its box, below the list and in view.
  const json music = box("#idle .idle-open");
  EXPECT_GT(music["w"].get<double>(), 0) << music.dump();
  EXPECT_GT(music["h"].get<double>(), 0) << music.dump();
  EXPECT_EQ(music["inside"], true) << music.dump();
  EXPECT_GT(music["top"].get<double>(), box("#mix-apps")["bottom"].get<double>());
  // So is the head, and the window grew within the screen.
  EXPECT_EQ(box(".head")["inside"], true) << box(".head").dump();
  EXPECT_GE(g->y, 0);
  EXPECT_LE(g->y + g->height, 1080);
  EXPECT_EQ(g->height, flyout().evaluate("window.innerHeight").get<int>());

  // Closed again, the list gives the line back its place.
  flyout().click_element("#mix-toggle");
  flyout().wait_for("document.getElementById('mix-apps').hidden");
  EXPECT_EQ(box("#idle .idle-open")["inside"], true);
}

TEST_F(FlyoutTest, FocusLossHidesItAndTheClickThatTookTheFocusDoesNotReopenIt) {
  ASSERT_TRUE(xdotool({"mousemove", "1700", "1000"}));
  click_tray();
  ASSERT_TRUE(eventually([] { return visible_flyout().has_value(); }));
  flyout().wait_for("document.hasFocus()");
  // The page's clock times each round: the flyout's shown and hidden events as the page hears them.
  flyout().evaluate(
      "window.shownEvents = []; __FW__.event.listen('flyout:shown', e => shownEvents.push([e.payload, "
      "performance.now()]))");
  const auto page_now = [&] { return flyout().evaluate("performance.now()").get<double>(); };
  const std::string main_window = main_window_id();
  ASSERT_FALSE(main_window.empty());

  // A round counts only when the click was handled within 400 ms of the moment before the focus
  // moved (kova hid the flyout after that moment, so the click fell inside its guard); a busy
  // machine may need a few rounds.
  bool exercised = false;
  for (int round = 0; round < 6 && !exercised; ++round) {
    flyout().evaluate("shownEvents = []; true");
    const double before = page_now();
    // Another window takes the focus: the flyout hides and its page hears of it.
    ASSERT_TRUE(xdotool({"windowactivate", main_window}));
    ASSERT_TRUE(eventually([&] { return !flyout_shown(); }));
    // The tray click that took the focus away arrives now: it must not open the flyout again.
    click_tray();  // answered once kova has handled it
    const double handled_by = page_now();
    const bool reopened = flyout_shown();
    exercised = handled_by - before < 400;
    if (exercised) {
      EXPECT_FALSE(reopened) << "a click at most " << handled_by - before
                             << " ms after the focus loss opened the flyout again";
      ASSERT_TRUE(eventually([] { return !visible_flyout(); }));
      flyout().wait_for("shownEvents.length === 1");
      EXPECT_EQ(flyout().evaluate("shownEvents.map(e => e[0])"), json::array({false}));
    }
    // Once the guard has run out (by the page's clock, from the hidden event), a click shows it.
    if (!reopened) {
      flyout().wait_for("shownEvents.length >= 1 && performance.now() > shownEvents[0][1] + 450");
      click_tray();
    }
    EXPECT_TRUE(flyout_shown());
    ASSERT_TRUE(eventually([] { return visible_flyout().has_value(); }));
    flyout().wait_for("shownEvents.length === 2 && shownEvents[1][0] === true");
    flyout().wait_for("document.hasFocus()");
  }
  EXPECT_TRUE(exercised) << "no round handled its click within 400 ms of the focus loss: the guard was not tested";
}

// The picker's button takes the flyout away as the picker starts, and the flyout's page hears of it
// (so that its polling stops) just as after a focus loss.
TEST_F(FlyoutTest, ThePickerButtonHidesTheFlyoutAndTellsItsPage) {
  ASSERT_TRUE(xdotool({"mousemove", "1700", "1000"}));
  click_tray();
  ASSERT_TRUE(eventually([] { return visible_flyout().has_value(); }));
  flyout().wait_for("document.hasFocus()");
  // Clicked while the window still takes its page's height, the click can miss the tile.
  std::optional<Geometry> g;
  ASSERT_TRUE(settled(g));
  flyout().evaluate("window.shownEvents = []; __FW__.event.listen('flyout:shown', e => shownEvents.push(e.payload))");
  flyout().click_element("#picker");
  CdpClient picker = app_->attach(url_contains("kova://localhost/picker.html"));
  picker.wait_for("document.readyState === 'complete'");
  EXPECT_FALSE(flyout_shown());
  flyout().wait_for("shownEvents.length === 1 && shownEvents[0] === false");
}

TEST_F(FlyoutTest, ThePortalsPlayersAndTheFlyoutRelayThroughKova) {
  open_portal();
  click_tray();
  CdpClient& page = flyout();
  page.wait_for("!document.getElementById('idle').hidden && document.getElementById('player').hidden");

  // A web tab's page plays: it becomes the owner; the flyout shows the report as text, the cover
  // only as a data: picture; "main" hears of it, the sender does not.
  const json opened = invoke(*main_, "tab_open", {{"path", "/player"}, {"title", "Player"}});
  ASSERT_EQ(opened, json({{"ok", "app-1"}}));
  CdpClient tab = app_->attach(url_contains(portal_->domain() + "/player"));
  tab.wait_for("document.readyState === 'complete' && Array.isArray(window.got)");
  const json report = {{"state", "playing"},
                       {"title", "<b>Song</b>"},
                       {"artist", "Band"},
                       {"album", ""},
                       {"cover", "data:image/png;base64,iVBORw0KGgo="},
                       {"position", 30},
                       {"duration", 200}};
  EXPECT_EQ(invoke(tab, "music_state", {{"state", report}}), json({{"ok", nullptr}}));
  page.wait_for("document.getElementById('title').textContent === '<b>Song</b>'");
  EXPECT_EQ(page.evaluate("document.querySelectorAll('#title *').length"), 0);
  EXPECT_EQ(page.evaluate("document.getElementById('artist').textContent"), "Band");
  EXPECT_EQ(page.evaluate("document.getElementById('cover').style.backgroundImage"),
            "url(\"data:image/png;base64,iVBORw0KGgo=\")");
  EXPECT_EQ(page.evaluate("document.getElementById('length').textContent"), "3:20");
  main_->wait_for("window.got.length === 1");
  EXPECT_EQ(got(*main_), json::array({{{"name", "kova:music-remote"}, {"detail", report}}}));
  EXPECT_EQ(invoke(*main_, "music_get"), json({{"ok", report}}));

  // "main" stops while the tab still plays: dropped.
  EXPECT_EQ(invoke(*main_, "music_state", {{"state", {{"state", "stopped"}}}}), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(*main_, "music_get"), json({{"ok", report}}));

  // The flyout's buttons reach the owner's page.
  EXPECT_EQ(invoke(page, "music_action", {{"action", "next"}, {"seconds", nullptr}}), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(page, "music_action", {{"action", "seekto"}, {"seconds", 73.5}}), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(page, "music_action", {{"action", "Play"}, {"seconds", nullptr}}),
            json({{"error", "Unknown action."}}));
  tab.wait_for("window.got.length === 2");
  EXPECT_EQ(got(tab), json::array({{{"name", "kova:music"}, {"detail", {{"action", "next"}, {"seconds", nullptr}}}},
                                   {{"name", "kova:music"}, {"detail", {{"action", "seekto"}, {"seconds", 73.5}}}}}));

  // Paused: the position stands still and the button offers to play; playing near the end: the
  // position runs on, but not past the length.
  const auto text_of = [&page](const char* id) {
    return page.evaluate(std::string("document.getElementById('") + id + "').textContent").get<std::string>();
  };
  json paused = {{"state", "paused"}, {"artist", "Band"}, {"album", "Live"}, {"position", 30}, {"duration", 200}};
  EXPECT_EQ(invoke(tab, "music_state", {{"state", paused}}), json({{"ok", nullptr}}));
  page.wait_for("document.getElementById('title').textContent === 'Unknown track'");
  EXPECT_EQ(text_of("artist"), "Band \u00b7 Live");
  EXPECT_EQ(text_of("elapsed"), "0:30");
  EXPECT_EQ(page.evaluate("document.getElementById('play').getAttribute('aria-label')"), "Play");
  const auto drawn = [&page](const char* id) {
    return page.evaluate(std::string("getComputedStyle(document.getElementById('") + id + "')).display !== 'none'");
  };
  EXPECT_EQ(drawn("play-icon"), true);
  EXPECT_EQ(drawn("pause-icon"), false);
  json ending = paused;
  ending["state"] = "playing";
  ending["position"] = 198;
  EXPECT_EQ(invoke(tab, "music_state", {{"state", ending}}), json({{"ok", nullptr}}));
  page.wait_for("document.getElementById('play').getAttribute('aria-label') === 'Pause'");
  page.wait_for("document.getElementById('elapsed').textContent === '3:20'");
  EXPECT_EQ(drawn("play-icon"), false);
  EXPECT_EQ(drawn("pause-icon"), true);
  EXPECT_EQ(page.evaluate("getComputedStyle(document.getElementById('fill')).transform"), "matrix(1, 0, 0, 1, 0, 0)");
  // A click on the bar's middle seeks to the middle of the track.
  page.click_element("#player .bar");
  tab.wait_for("window.got.length === 3");
  const json seek = got(tab)[2]["detail"];
  EXPECT_EQ(seek["action"], "seekto");
  EXPECT_NEAR(seek["seconds"].get<double>(), 100, 1.5) << seek;

  // A cover that is not a data: picture is not shown; then the owner stops and the flyout is idle.
  json outside = report;
  outside["cover"] = portal_->url("/cover.png");
  EXPECT_EQ(invoke(tab, "music_state", {{"state", outside}}), json({{"ok", nullptr}}));
  page.wait_for("document.getElementById('cover').style.backgroundImage === ''");
  EXPECT_EQ(invoke(tab, "music_state", {{"state", {{"state", "stopped"}}}}), json({{"ok", nullptr}}));
  page.wait_for("!document.getElementById('idle').hidden && document.getElementById('player').hidden");

  // Without an owner the buttons reach "main".
  EXPECT_EQ(invoke(page, "music_action", {{"action", "pause"}}), json({{"ok", nullptr}}));
  main_->wait_for("window.got.length === 6");
  EXPECT_EQ(got(*main_).back(),
            json({{"name", "kova:music"}, {"detail", {{"action", "pause"}, {"seconds", nullptr}}}}));

  // A quick tile without a tab of its page: "main" is selected and opens it; the flyout hides.
  EXPECT_TRUE(flyout_shown());
  EXPECT_EQ(invoke(page, "flyout_quick", {{"id", "music"}}), json({{"ok", nullptr}}));
  main_->wait_for("window.got.length === 7");
  EXPECT_EQ(got(*main_).back(), json({{"name", "kova:quick"}, {"detail", {{"kind", "open"}, {"target", "/music"}}}}));
  EXPECT_FALSE(flyout_shown());
  EXPECT_EQ(invoke(*strip_, "tabs_state")["ok"]["active"], "main");
  // With a tab of its page: that tab is selected and nothing is sent.
  ASSERT_EQ(invoke(*main_, "tab_open", {{"path", "/music"}, {"title", "Music"}}), json({{"ok", "app-2"}}));
  // (A tab's address is known once its page loads: the user opens the flyout after that.)
  app_->attach(url_contains(portal_->domain() + "/music")).wait_for("document.readyState === 'complete'");
  ASSERT_EQ(invoke(*strip_, "tab_select", {{"id", "main"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(page, "flyout_quick", {{"id", "music"}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return invoke(*strip_, "tabs_state")["ok"]["active"] == "app-2"; }));
  EXPECT_EQ(got(*main_).size(), 7u);
  EXPECT_EQ(invoke(page, "flyout_quick", {{"id", "Music"}}), json({{"error", "Unknown action."}}));
}

TEST_F(FlyoutTest, SwitchesFollowThePortalAndBrowserSharing) {
  EXPECT_EQ(invoke(*strip_, "flyout_state"),
            json({{"ok", {{"awake", false}, {"browser", false}, {"files", nullptr}}}}));
  for (const char* which : {"Awake", "", "Files"})
    EXPECT_EQ(invoke(*strip_, "flyout_toggle", {{"which", which}}), json({{"error", "Unknown switch."}})) << which;

  // "files" before the portal has said anything asks it to share; the switch stays unreported.
  open_portal();
  EXPECT_EQ(invoke(*strip_, "flyout_toggle", {{"which", "files"}}), json({{"ok", nullptr}}));
  main_->wait_for("window.got.length === 1");
  EXPECT_EQ(got(*main_)[0], json({{"name", "kova:quick"}, {"detail", {{"kind", "share"}, {"target", "on"}}}}));
  EXPECT_EQ(invoke(*strip_, "flyout_state")["ok"]["files"], nullptr);

  // The portal confirms: the flyout's tile turns on, and the switch now asks to stop sharing.
  click_tray();
  CdpClient& page = flyout();
  page.wait_for("document.getElementById('switch-files').getAttribute('aria-pressed') === 'false'");
  EXPECT_EQ(invoke(*main_, "set_device_share", {{"on", true}}), json({{"ok", nullptr}}));
  page.wait_for(
      "document.getElementById('switch-files').getAttribute('aria-pressed') === 'true'"
      " && document.getElementById('switch-files').classList.contains('on')");
  EXPECT_EQ(invoke(page, "flyout_toggle", {{"which", "files"}}), json({{"ok", nullptr}}));
  main_->wait_for("window.got.length === 2");
  EXPECT_EQ(got(*main_)[1], json({{"name", "kova:quick"}, {"detail", {{"kind", "share"}, {"target", "off"}}}}));

  // The browser switch shares the tunnel and the flyout hears of it through browser sharing.
  EXPECT_EQ(invoke(page, "flyout_toggle", {{"which", "browser"}}), json({{"ok", nullptr}}));
  page.wait_for("document.getElementById('switch-browser').getAttribute('aria-pressed') === 'true'");
  EXPECT_EQ(invoke(*strip_, "flyout_state"), json({{"ok", {{"awake", false}, {"browser", true}, {"files", true}}}}));
  // The portal's own command turns it off again; the flyout follows.
  EXPECT_EQ(invoke(*main_, "set_browser_share", {{"enabled", false}}), json({{"ok", false}}));
  page.wait_for("document.getElementById('switch-browser').getAttribute('aria-pressed') === 'false'");
}

// The flyout as it is on screen in either colour scheme: its surface light or dark as the scheme
// intends (not a grey between), and its secondary text at least 4.5:1 against it. The colours are
// read from the screen's pixels: in a line of secondary text the most common one is the surface
// behind it and the one farthest from it the text's own (a glyph's fully covered pixels).
TEST_F(FlyoutTest, ReadsWellInBothColourSchemes) {
  std::optional<Geometry> g;
  ASSERT_NO_FATAL_FAILURE(open_settled(g));
  for (const std::string scheme : {"light", "dark"}) {
    flyout().call("Emulation.setEmulatedMedia",
                  {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}});
    flyout().wait_for("matchMedia('(prefers-color-scheme: " + scheme + ")').matches");
    // A line of secondary text on screen.
    const json line = flyout().evaluate(
        "(() => { const probe = document.createElement('span'); probe.style.color = 'var(--text-secondary)';"
        " document.body.append(probe); const secondary = getComputedStyle(probe).color; probe.remove();"
        " for (const e of document.querySelectorAll('#flyout *')) {"
        "   const r = e.getBoundingClientRect();"
        "   if (e.children.length === 0 && e.textContent.trim().length >= 3 && r.width >= 12 && r.height >= 10 &&"
        "       r.top >= 0 && r.bottom <= innerHeight && getComputedStyle(e).color === secondary)"
        "     return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height),"
        "             e.textContent.trim()];"
        " } return null; })()");
    ASSERT_TRUE(line.is_array()) << scheme << ": no secondary text in the flyout";
    QColor surface, text;
    QImage shot;
    // The screen is read until the scheme's surface is there (the page repaints some time after
    // the change) or the deadline passes.
    const bool painted = eventually([&] {
      shot = screen_image();
      if (shot.isNull()) return false;
      std::map<QRgb, int> counts;
      for (int y = line[1].get<int>(); y < line[1].get<int>() + line[3].get<int>(); ++y)
        for (int x = line[0].get<int>(); x < line[0].get<int>() + line[2].get<int>(); ++x)
          ++counts[shot.pixel(g->x + x, g->y + y)];
      surface = QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                       })->first);
      double farthest = 0;
      for (const auto& [rgb, count] : counts) {
        if (contrast(QColor(rgb), surface) > farthest) {
          farthest = contrast(QColor(rgb), surface);
          text = QColor(rgb);
        }
      }
      return scheme == "light" ? luminance(surface) > 0.6 : luminance(surface) < 0.05;
    });
    ASSERT_FALSE(shot.isNull()) << "no screenshot (is ImageMagick's import installed?)";
    shot.copy(g->x, g->y, g->width, g->height)
        .save(QString::fromStdString((app_->dir() / ("flyout-" + scheme + ".png")).string()));
    EXPECT_TRUE(painted) << scheme << ": the surface behind '" << line[4].get<std::string>() << "' is "
                         << surface.name().toStdString();
    EXPECT_GE(contrast(text, surface), 4.5) << scheme << ": '" << line[4].get<std::string>() << "' in "
                                            << text.name().toStdString() << " on " << surface.name().toStdString();
  }
}

// The desktop's light or dark setting, as GSettings (the test desktop's keyfile) and the settings
// portal (a fake one on the test bus) give it before kova starts.
struct DesktopSetting {
  std::string name;
  std::map<std::string, std::string> gnome;  // org.gnome.desktop.interface keys
  std::vector<std::string> portal;           // the fake portal's arguments; none: no portal
  bool dark = false;                         // what the pages should be told
  bool note = false;                         // a line on standard error about the portal
};

void PrintTo(const DesktopSetting& setting, std::ostream* out) { *out << setting.name; }

class FlyoutOnADesktop : public FlyoutTest, public ::testing::WithParamInterface<DesktopSetting> {
 protected:
  void prepare_desktop() override {
    for (const auto& [key, value] : GetParam().gnome) {
      const ProgramOutput set = run_program({"gsettings", "set", "org.gnome.desktop.interface", key, value},
                                            {{"HOME", app_->home().string()},
                                             {"XDG_CONFIG_HOME", app_->config_home().string()},
                                             {"GSETTINGS_BACKEND", "keyfile"}});
      ASSERT_EQ(set.status, 0) << set.text;
    }
    if (GetParam().portal.empty()) return;
    std::vector<std::string> argv = {KOVA_FAKE_SETTINGS_PORTAL};
    argv.insert(argv.end(), GetParam().portal.begin(), GetParam().portal.end());
    settings_portal_ = std::make_unique<Child>(argv, app_->dir() / "portal.out");
    ASSERT_TRUE(eventually([&] { return read_text(app_->dir() / "portal.out") == "ready\n"; }));
  }

  std::unique_ptr<Child> settings_portal_;
};

// The flyout as it is on screen follows the desktop's setting: its surface (the colour most of its
// pixels have) is dark or light, and the pages are told the same through prefers-color-scheme. A
// portal that does not answer holds the start up no more than its time-out, and then GSettings
// decides.
TEST_P(FlyoutOnADesktop, FollowsTheDesktopsLightOrDarkSetting) {
  const DesktopSetting& desktop = GetParam();
  const std::string dark_query = "matchMedia('(prefers-color-scheme: dark)').matches";
  EXPECT_EQ(main_->evaluate(dark_query), desktop.dark);
  std::optional<Geometry> g;
  ASSERT_NO_FATAL_FAILURE(open_settled(g));
  EXPECT_EQ(flyout().evaluate(dark_query), desktop.dark);
  QColor surface;
  QImage shot;
  const bool as_asked = eventually([&] {
    shot = screen_image();
    if (shot.isNull()) return false;
    std::map<QRgb, int> counts;
    for (int y = g->y; y < g->y + g->height; ++y)
      for (int x = g->x; x < g->x + g->width; ++x) ++counts[shot.pixel(x, y)];
    surface = QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                       return a.second < b.second;
                     })->first);
    return desktop.dark ? luminance(surface) < 0.05 : luminance(surface) > 0.6;
  });
  ASSERT_FALSE(shot.isNull()) << "no screenshot (is ImageMagick's import installed?)";
  shot.copy(g->x, g->y, g->width, g->height).save(QString::fromStdString((app_->dir() / "flyout.png").string()));
  EXPECT_TRUE(as_asked) << "the flyout's surface is " << surface.name().toStdString() << " on a "
                        << (desktop.dark ? "dark" : "light") << " desktop";
  const bool noted = app_->stderr_text().find("settings portal did not answer") != std::string::npos;
  EXPECT_EQ(noted, desktop.note) << app_->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FlyoutOnADesktop,
    ::testing::Values(
        DesktopSetting{"GSettingsPreferDark", {{"color-scheme", "prefer-dark"}}, {}, true, false},
        DesktopSetting{"PortalDark", {{"color-scheme", "default"}}, {"1"}, true, false},
        DesktopSetting{"OlderPortalDark", {}, {"1", "read-only"}, true, false},
        DesktopSetting{"PortalLightOverGSettings", {{"color-scheme", "prefer-dark"}}, {"2"}, false, false},
        DesktopSetting{"DarkGtkThemeAndNoPreference", {{"gtk-theme", "Adwaita-dark"}}, {"0"}, true, false},
        DesktopSetting{"SilentPortal", {{"color-scheme", "prefer-dark"}}, {"silent"}, true, true}),
    [](const ::testing::TestParamInfo<DesktopSetting>& info) { return info.param.name; });

TEST_F(FlyoutTest, AwakeHoldsAnInhibitorOrSaysItCant) {
  click_tray();
  CdpClient& page = flyout();
  // Nothing on the buses grants one: the sentence, and the switch stays off.
  EXPECT_EQ(invoke(page, "flyout_toggle", {{"which", "awake"}}),
            json({{"error", "Can't keep the computer awake here."}}));
  EXPECT_EQ(invoke(page, "flyout_state")["ok"]["awake"], false);
  page.wait_for("document.getElementById('switch-awake').getAttribute('aria-pressed') === 'false'");

  // The desktop's PowerManagement service grants a cookie; switching off hands it back.
  const fs::path power_log = app_->dir() / "power.log";
  const fs::path power_out = app_->dir() / "power.out";
  Child power({KOVA_FAKE_POWER_MANAGER, power_log.string()}, power_out);
  ASSERT_TRUE(eventually([&] { return read_text(power_out) == "ready\n"; }));
  EXPECT_EQ(invoke(page, "flyout_toggle", {{"which", "awake"}}), json({{"ok", nullptr}}));
  page.wait_for("document.getElementById('switch-awake').getAttribute('aria-pressed') === 'true'");
  EXPECT_EQ(invoke(page, "flyout_state")["ok"]["awake"], true);
  EXPECT_EQ(read_text(power_log), "inhibit 7\n");
  EXPECT_EQ(invoke(page, "flyout_toggle", {{"which", "awake"}}), json({{"ok", nullptr}}));
  page.wait_for("document.getElementById('switch-awake').getAttribute('aria-pressed') === 'false'");
  EXPECT_EQ(invoke(page, "flyout_state")["ok"]["awake"], false);
  EXPECT_EQ(read_text(power_log), "inhibit 7\nuninhibit 7\n");
}

// A service that never answers: the switch waits for it off the GUI thread, so a call from the
// tab strip is answered while the switch still waits; then the switch answers its sentence.
TEST_F(FlyoutTest, AwakeWaitingOnASilentServiceLeavesTheWindowAnswering) {
  click_tray();
  CdpClient& page = flyout();
  const fs::path power_log = app_->dir() / "power.log";
  const fs::path power_out = app_->dir() / "power.out";
  Child power({KOVA_FAKE_POWER_MANAGER, power_log.string(), "silent"}, power_out);
  ASSERT_TRUE(eventually([&] { return read_text(power_out) == "ready\n"; }));
  page.evaluate(
      "window.awakeAnswer = null; __FW__.core.invoke('flyout_toggle', {which: 'awake'})"
      ".then(v => ({ok: v}), e => ({error: String(e)})).then(a => { window.awakeAnswer = a; }); true");
  // The switch is now waiting on the service.
  ASSERT_TRUE(eventually([&] { return read_text(power_log) == "inhibit unanswered\n"; }));
  EXPECT_EQ(invoke(*strip_, "flyout_state"),
            json({{"ok", {{"awake", false}, {"browser", false}, {"files", nullptr}}}}));
  EXPECT_EQ(page.evaluate("window.awakeAnswer"), json(nullptr)) << "the strip's call waited for the switch";
  ASSERT_TRUE(eventually([&] { return page.evaluate("window.awakeAnswer") != json(nullptr); }));
  EXPECT_EQ(page.evaluate("window.awakeAnswer"), json({{"error", "Can't keep the computer awake here."}}));
  EXPECT_EQ(invoke(page, "flyout_state")["ok"]["awake"], false);
}

}  // namespace
}  // namespace kova::test
