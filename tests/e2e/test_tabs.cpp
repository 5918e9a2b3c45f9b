// The tab strip in the real kova under the test desktop: its window buttons and drag regions on
// window "main", web tabs opened by the portal page (tab_open), drawn, renamed by their page,
// reordered by a drag in the strip and closed; the strip's back and forward buttons following the
// portal's history; page full screen.
//
// The portal page is the HTTPS test portal at the portal's own origin (the engine's host resolver
// maps portal.kova.example:443 to it). The tunnel is not part of these tests: the engine is started
// with --no-proxy-server, so the portal is reached directly, and web view "main" is sent from the
// setup page to the portal the way a finished connect sends it.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/kova_e2e.hpp"
#include "support/session.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

std::string page(const std::string& title, const std::string& body = "") {
  return "<!doctype html><meta charset=\"utf-8\"><title>" + title + "</title><p>" + title + "</p>" + body;
}

// A real pointer press in the middle of window "main" (it is maximised), through the X server.
void x_click_window_centre() {
  const int status = std::system("xdotool mousemove 600 400 sleep 0.1 click 1");
  ASSERT_EQ(status, 0) << "xdotool failed";
}

bool has_atom(const std::string& atom) { return window_state().find(atom) != std::string::npos; }

// Two presses closer than this are a double press in the strip.
constexpr double kDoublePressMs = 400;

bool target_listed(int port, const std::string& url_part) {
  for (const CdpTarget& t : list_targets(port))
    if (t.type == "page" && t.url.find(url_part) != std::string::npos) return true;
  return false;
}

// kova with the portal reachable, the strip loaded and web view "main" on the portal's home page.
class TabsTest : public DirectPortalTest {
 protected:
  void SetUp() override {
    make_kova({.portal = {.pages = {
                              {"index.html", page("Home")},
                              {"a.html", page("A")},
                              {"b.html", page("B")},
                              {"workspace.html", page("Workspace")},
                              {"music.html", page("Music")},
                          }}});
    // Page paths have no suffix; the server takes the type from the file a link points to.
    for (const char* name : {"workspace", "music"})
      std::filesystem::create_symlink(std::string(name) + ".html", portal_->root_dir() / name);
    start_kova();
    attach_strip("document.readyState === 'complete' && document.querySelectorAll('#tabs .tab').length === 1");
    open_portal();
  }

  // What the strip draws: [{id, title, active}] in order.
  json drawn() {
    return strip_->evaluate(
        "[...document.querySelectorAll('#tabs .tab')].map(t => ({id: t.dataset.id,"
        " title: t.querySelector('.title').textContent, active: t.classList.contains('active')}))");
  }

  // From now on the strip keeps the names of the commands it sends in window.__sent, and the time
  // of its last press in window.__pressed_at. The page API hands every call to the program as a
  // "__fw_out" event on the document.
  void record_strip() {
    strip_->evaluate(
        "window.__sent = []; if (!window.__recording) { window.__recording = true;"
        " document.addEventListener('__fw_out', e => __sent.push(e.detail.cmd));"
        " addEventListener('mousedown', () => { window.__pressed_at = performance.now(); }, true); } true");
  }
  bool strip_sent(const std::string& command) {
    return strip_->evaluate("__sent.includes(" + json(command).dump() + ")").get<bool>();
  }

  json drawn_ids() { return strip_->evaluate("[...document.querySelectorAll('#tabs .tab')].map(t => t.dataset.id)"); }

  void wait_drawn_ids(const json& ids) {
    strip_->wait_for("JSON.stringify([...document.querySelectorAll('#tabs .tab')].map(t => t.dataset.id)) === " +
                     json(ids.dump()).dump());
  }

  void wait_active(const std::string& id) {
    strip_->wait_for("document.querySelector('#tabs .tab.active')?.dataset.id === " + json(id).dump());
  }

  std::string open_tab(const std::string& path, const std::string& title) {
    const json answer = invoke(*main_, "tab_open", {{"path", path}, {"title", title}});
    if (!answer.contains("ok")) throw std::runtime_error("tab_open failed: " + answer.dump());
    return answer["ok"].get<std::string>();
  }

  // The centre of the strip's element for a tab.
  std::pair<double, double> tab_centre(const std::string& id) {
    const json c = strip_->evaluate(
        "(() => { const r = document.querySelector('#tabs .tab[data-id=' + " + json(json(id).dump()).dump() +
        " + ']').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    return {c[0].get<double>(), c[1].get<double>()};
  }
};

TEST_F(TabsTest, TheWindowButtonsAndDragRegionsActOnWindowMain) {
  ASSERT_TRUE(eventually([] { return has_atom("_NET_WM_STATE_MAXIMIZED_VERT"); })) << window_state();
  strip_->wait_for(
      "document.body.classList.contains('maximized') && document.getElementById('max').title === 'Restore'");

  strip_->click_element("#max");
  EXPECT_TRUE(eventually([] { return !has_atom("_NET_WM_STATE_MAXIMIZED"); })) << window_state();
  strip_->wait_for(
      "!document.body.classList.contains('maximized')"
      " && document.getElementById('max').getAttribute('aria-label') === 'Maximize'");

  // A double press on the free space maximises again; a single one does not.
  const json grow = strip_->evaluate(
      "(() => { const r = document.querySelector('.grow').getBoundingClientRect(); return [r.left + 10, 18]; })()");
  // The engine answers a press once the page has handled it: by then a command it sent is on its
  // way, and asking the window afterwards is answered after it.
  record_strip();
  strip_->click(grow[0], grow[1]);
  EXPECT_FALSE(strip_sent("plugin:window|internal_toggle_maximize")) << strip_->evaluate("__sent").dump();
  EXPECT_EQ(strip_->evaluate("__FW__.window.getCurrentWindow().isMaximized()"), false);
  EXPECT_FALSE(has_atom("_NET_WM_STATE_MAXIMIZED")) << window_state();
  // The next presses come once the single one can no longer make a double press with them.
  strip_->wait_for("performance.now() - window.__pressed_at > " + std::to_string(kDoublePressMs + 50));
  strip_->click(grow[0], grow[1]);
  strip_->click(grow[0], grow[1]);
  EXPECT_TRUE(eventually([] { return has_atom("_NET_WM_STATE_MAXIMIZED_VERT"); })) << window_state();
  strip_->wait_for("document.getElementById('max').title === 'Restore'");

  strip_->click_element("#min");
  EXPECT_TRUE(eventually([] { return has_atom("_NET_WM_STATE_HIDDEN"); })) << window_state();

  // The click closes the window and ends kova: the answer to its release may never come.
  const json close = strip_->evaluate(
      "(() => { const r = document.getElementById('close').getBoundingClientRect();"
      " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  strip_->mouse_event(MouseEventType::pressed, close[0], close[1], MouseButton::left, 1);
  try {
    strip_->mouse_event(MouseEventType::released, close[0], close[1], MouseButton::left, 1);
  } catch (const CdpError&) {
  }
  const auto status = app_->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the close button did not end kova (closeToTray is off)";
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST_F(TabsTest, WebTabsOpenRenameMoveByDragAndClose) {
  EXPECT_EQ(invoke(*main_, "tab_open", {{"path", "/a/b"}, {"title", "x"}}), json({{"error", "Not a kova page."}}));
  EXPECT_EQ(invoke(*main_, "tab_open", {{"path", "/a?b"}, {"title", "x"}}), json({{"error", "Not a kova page."}}));

  // A blank title names the tab after its path; the tab is drawn and active at once.
  EXPECT_EQ(open_tab("/workspace", "   "), "app-1");
  wait_drawn_ids({"main", "app-1"});
  wait_active("app-1");
  EXPECT_EQ(drawn()[1]["title"], "workspace");
  CdpClient workspace = app_->attach(url_contains(origin() + "/workspace"));
  workspace.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");

  // The web tab's page names its tab (trimmed); web view "main" cannot.
  EXPECT_EQ(invoke(workspace, "app_tab_title", {{"title", "  Files \n"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke(*main_, "app_tab_title", {{"title", "Portal"}}), json({{"ok", nullptr}}));
  strip_->wait_for("document.querySelector('#tabs .tab[data-id=\"app-1\"] .title').textContent === 'Files'");
  EXPECT_EQ(drawn()[0]["title"], "kova");

  // The loaded, active web tab lies over "main": a real click in the window reaches it. Back on
  // "main", the web tab is parked and the click reaches "main".
  const std::string count_presses =
      "window.__presses = 0; addEventListener('mousedown', () => window.__presses++); true";
  workspace.evaluate(count_presses);
  main_->evaluate(count_presses);
  x_click_window_centre();
  workspace.wait_for("window.__presses === 1");
  EXPECT_EQ(main_->evaluate("window.__presses"), 0);
  strip_->click_element("#tabs .tab.kova");
  wait_active("main");
  EXPECT_TRUE(eventually([&] {
    x_click_window_centre();
    return main_->evaluate("window.__presses").get<int>() > 0;
  }));
  EXPECT_EQ(workspace.evaluate("window.__presses"), 1);

  // Titles reach the strip as text, never as markup.
  const std::string markup = "<img src=x id=injected>";
  EXPECT_EQ(open_tab("/music", markup), "app-2");
  wait_drawn_ids({"main", "app-1", "app-2"});
  EXPECT_EQ(drawn()[2]["title"], markup);
  EXPECT_EQ(strip_->evaluate("document.getElementById('injected') === null"), true);

  // Two presses on a web tab never open a rename field.
  auto [x1, y1] = tab_centre("app-1");
  strip_->click(x1, y1);
  strip_->click(x1, y1);
  wait_active("app-1");
  EXPECT_EQ(strip_->evaluate("document.querySelector('.rename') === null"), true);

  // A press becomes a drag after 5 px, not 4. Dragging the rightmost tab to the far left puts it
  // right after "main"; a state that arrives meanwhile is drawn when the drag ends.
  auto [x2, y2] = tab_centre("app-2");
  const std::string dragging = "document.body.classList.contains('dragmode')";
  strip_->mouse_event(MouseEventType::moved, x2, y2, MouseButton::none, 0);
  strip_->mouse_event(MouseEventType::pressed, x2, y2, MouseButton::left, 1);
  strip_->mouse_event(MouseEventType::moved, x2 - 4, y2, MouseButton::left, 0);
  EXPECT_EQ(strip_->evaluate(dragging), false);
  strip_->mouse_event(MouseEventType::moved, x2 - 5, y2, MouseButton::left, 0);
  EXPECT_EQ(strip_->evaluate(dragging), true);
  for (double x = x2 - 20; x > 0; x -= 20) strip_->mouse_event(MouseEventType::moved, x, y2, MouseButton::left, 0);
  // A listener of the test's own, after the strip's: once it has the renamed state, the strip has
  // had it too.
  strip_->evaluate(
      "window.__states = []; __FW__.event.listen('tabs:changed', e => __states.push(e.payload)).then(() => true)");
  EXPECT_EQ(invoke(workspace, "app_tab_title", {{"title", "Renamed"}}), json({{"ok", nullptr}}));
  strip_->wait_for("__states.some(s => s.tabs.some(t => t.id === 'app-1' && t.title === 'Renamed'))");
  EXPECT_EQ(drawn()[1]["title"], "Files") << "held back during the drag";
  strip_->mouse_event(MouseEventType::released, 1, y2, MouseButton::left, 1);
  wait_drawn_ids({"main", "app-2", "app-1"});
  strip_->wait_for("document.querySelector('#tabs .tab[data-id=\"app-1\"] .title').textContent === 'Renamed'");
  wait_active("app-2");  // an inactive tab is selected when the drag ends
  const json state = strip_->evaluate("__FW__.core.invoke('tabs_state')");
  EXPECT_EQ(state["tabs"][1]["id"], "app-2") << state.dump();
  EXPECT_EQ(state["active"], "app-2");

  // A press on the portal tab selects it at once; a web tab is selected at its release.
  auto [xk, yk] = tab_centre("main");
  strip_->mouse_event(MouseEventType::pressed, xk, yk, MouseButton::left, 1);
  wait_active("main");
  strip_->mouse_event(MouseEventType::released, xk, yk, MouseButton::left, 1);
  auto [xa, ya] = tab_centre("app-1");
  record_strip();
  strip_->mouse_event(MouseEventType::pressed, xa, ya, MouseButton::left, 1);
  // The press has been handled: it asked for nothing.
  EXPECT_FALSE(strip_sent("tab_select")) << strip_->evaluate("__sent").dump();
  EXPECT_EQ(strip_->evaluate("document.querySelector('#tabs .tab.active').dataset.id"), "main");
  strip_->mouse_event(MouseEventType::released, xa, ya, MouseButton::left, 1);
  wait_active("app-1");
  EXPECT_TRUE(strip_sent("tab_select")) << "selected at the release";

  // The close button closes app-1 (active, last): its left neighbour becomes active, and its web
  // view goes.
  strip_->click_element("#tabs .tab[data-id=\"app-1\"] .close");
  wait_drawn_ids({"main", "app-2"});
  wait_active("app-2");
  EXPECT_TRUE(eventually([&] { return !target_listed(app_->devtools_port(), origin() + "/workspace"); }));

  // A middle press closes the last web tab; "main" comes back.
  auto [xm, ym] = tab_centre("app-2");
  strip_->mouse_event(MouseEventType::pressed, xm, ym, MouseButton::middle, 1);
  strip_->mouse_event(MouseEventType::released, xm, ym, MouseButton::middle, 1);
  wait_drawn_ids({"main"});
  wait_active("main");
  EXPECT_TRUE(eventually([&] { return !target_listed(app_->devtools_port(), origin() + "/music"); }));
}

// Web tabs and terminal tabs (here with the built-in default profile) take their numbers from
// one counter; a profile that is not there uses none.
TEST_F(TabsTest, WebAndTerminalTabsDrawTheirLabelsFromOneCounter) {
  EXPECT_EQ(open_tab("/workspace", "Work"), "app-1");
  const std::string new_tab = "__FW__.core.invoke('tab_new', {profile: null})";
  EXPECT_EQ(strip_->evaluate(new_tab), "term-2");
  EXPECT_EQ(strip_->evaluate(new_tab), "term-3");
  EXPECT_EQ(strip_->evaluate("__FW__.core.invoke('tab_new', {profile: 'no-such-profile'}).catch(e => String(e))"),
            "No such profile");
  EXPECT_EQ(strip_->evaluate(new_tab), "term-4");
  wait_drawn_ids({"main", "app-1", "term-2", "term-3", "term-4"});
  wait_active("term-4");
}

// However many tabs there are, none runs under the "+" button beside the list: the tabs that don't
// fit scroll within it, the active one in view; and a real click on "+" opens a terminal tab.
TEST_F(TabsTest, ThePlusButtonStaysClearOfEveryTabHoweverMany) {
  constexpr int kTabs = 30;
  std::string last;
  for (int i = 0; i < kTabs; ++i) last = open_tab("/workspace", "Work");
  strip_->wait_for("document.querySelectorAll('#tabs .tab').length === " + std::to_string(kTabs + 1));
  wait_active(last);
  // What the strip shows: each point of the "+" box is "+" itself, no tab that shows (its centre is
  // its own) reaches into that box, and the active tab shows whole within the list.
  const std::string layout = R"((() => {
    const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
    const plus = box(document.getElementById('new'));
    const hits = [];
    for (let x = plus[0] + 4; x < plus[2] - 4; x += 3)  // inside its rounded corners
      for (let y = plus[1] + 4; y < plus[3] - 4; y += 3)
        if (!document.elementFromPoint(x, y)?.closest('#new')) hits.push([x, y]);
    const shown = [...document.querySelectorAll('#tabs .tab')].filter(t => {
      const [l, tp, r, b] = box(t);
      return document.elementFromPoint((l + r) / 2, (tp + b) / 2)?.closest('.tab') === t;
    });
    const under = shown.filter(t => { const [l, , r] = box(t); return l < plus[2] && plus[0] < r; })
                       .map(t => t.dataset.id);
    const list = box(document.getElementById('tabs')), active = box(document.querySelector('#tabs .tab.active'));
    return {notPlus: hits, under, activeShown: active[0] >= list[0] && active[2] <= list[2], plus};
  })())";
  json seen = strip_->evaluate(layout);
  EXPECT_EQ(seen["notPlus"], json::array()) << "points of the \"+\" box that are not \"+\"";
  EXPECT_EQ(seen["under"], json::array()) << "tabs under the \"+\" button";
  EXPECT_EQ(seen["activeShown"], true);

  // A real click in the middle of "+" (the strip lies along the top of window "main").
  const std::optional<WindowBox> window = visible_window_box("kova");
  ASSERT_TRUE(window.has_value());
  const int x = window->x + static_cast<int>((seen["plus"][0].get<double>() + seen["plus"][2].get<double>()) / 2);
  const int y = window->y + static_cast<int>((seen["plus"][1].get<double>() + seen["plus"][3].get<double>()) / 2);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
  strip_->wait_for("document.querySelectorAll('#tabs .tab').length === " + std::to_string(kTabs + 2), 30s);
  strip_->wait_for("document.querySelector('#tabs .tab.active')?.dataset.id.startsWith('term-')");
  seen = strip_->evaluate(layout);
  EXPECT_EQ(seen["under"], json::array()) << "tabs under the \"+\" button";
  EXPECT_EQ(seen["activeShown"], true);
}

TEST_F(TabsTest, BackAndForwardFollowThePortalsHistory) {
  // The setup page lies behind the portal's first page.
  strip_->wait_for("!document.getElementById('back').disabled && document.getElementById('forward').disabled");
  main_->evaluate("location.href = '/a.html'; true");
  main_->wait_for("location.pathname === '/a.html' && document.readyState === 'complete'");

  // A same-document entry counts too.
  main_->evaluate("history.pushState({}, '', '/a.html#two'); true");
  strip_->click_element("#back");
  main_->wait_for("location.hash === ''");
  strip_->wait_for("!document.getElementById('back').disabled && !document.getElementById('forward').disabled");
  strip_->click_element("#back");
  main_->wait_for("location.pathname === '/' && document.readyState === 'complete'");
  strip_->click_element("#back");
  main_->wait_for("location.href.startsWith('kova://localhost/setup.html') && document.readyState === 'complete'");
  strip_->wait_for("document.getElementById('back').disabled && !document.getElementById('forward').disabled");
  strip_->click_element("#forward");
  main_->wait_for("location.origin === " + json(origin()).dump() + " && document.readyState === 'complete'");
  strip_->wait_for("!document.getElementById('back').disabled && !document.getElementById('forward').disabled");
  strip_->click_element("#forward");
  main_->wait_for("location.pathname === '/a.html' && document.readyState === 'complete'");
  strip_->click_element("#forward");
  main_->wait_for("location.hash === '#two'");
  strip_->wait_for("!document.getElementById('back').disabled && document.getElementById('forward').disabled");

  // Back while a web tab is shown returns to the portal tab and goes back there.
  EXPECT_EQ(open_tab("/workspace", "Work"), "app-1");
  wait_active("app-1");
  strip_->click_element("#back");
  wait_active("main");
  main_->wait_for("location.pathname === '/a.html' && location.hash === ''");
}

TEST_F(TabsTest, ThePortalsSchemeColoursTheStrip) {
  EXPECT_EQ(strip_->evaluate("getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()"),
            "#7d8bff");
  EXPECT_EQ(strip_->evaluate("__FW__.core.invoke('tabs_state').then(s => s.scheme)"), nullptr);
  const json scheme = {{"accent", "#FF8800"}, {"accent2", "#00ff88"}, {"base", "#101010"}, {"bg", "#000000"}};
  EXPECT_EQ(invoke(*main_, "set_scheme", {{"scheme", scheme}}), json({{"ok", nullptr}}));
  strip_->wait_for("getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() === '#FF8800'");
  // The strip's background: 6 % accent over the scheme's background.
  EXPECT_EQ(strip_->evaluate("getComputedStyle(document.body).backgroundColor"), "rgb(15, 8, 0)");
  EXPECT_EQ(strip_->evaluate("__FW__.core.invoke('tabs_state').then(s => s.scheme)"), scheme);
  // A scheme that is not four colours leaves the stored one.
  EXPECT_EQ(invoke(*main_, "set_scheme", {{"scheme", {{"accent", "red"}}}}), json({{"ok", nullptr}}));
  EXPECT_EQ(strip_->evaluate("__FW__.core.invoke('tabs_state').then(s => s.scheme)"), scheme);
}

TEST_F(TabsTest, PageFullScreenTakesTheWindowAndSelectingATabEndsIt) {
  main_->evaluate("document.documentElement.requestFullscreen().then(() => true)");
  EXPECT_TRUE(eventually([] { return has_atom("_NET_WM_STATE_FULLSCREEN"); })) << window_state();
  strip_->wait_for("document.visibilityState === 'hidden'");
  main_->wait_for("innerHeight === screen.height");

  main_->evaluate("document.exitFullscreen().then(() => true)");
  EXPECT_TRUE(eventually([] { return !has_atom("_NET_WM_STATE_FULLSCREEN"); })) << window_state();
  strip_->wait_for("document.visibilityState === 'visible'");
  EXPECT_TRUE(eventually([] { return has_atom("_NET_WM_STATE_MAXIMIZED_VERT"); })) << "the window returns maximised";

  main_->evaluate("document.documentElement.requestFullscreen().then(() => true)");
  EXPECT_TRUE(eventually([] { return has_atom("_NET_WM_STATE_FULLSCREEN"); })) << window_state();
  strip_->evaluate("__FW__.core.invoke('tab_select', {id: 'main'})");
  main_->wait_for("document.fullscreenElement === null");
  EXPECT_TRUE(eventually([] { return !has_atom("_NET_WM_STATE_FULLSCREEN"); })) << window_state();
  strip_->wait_for("document.visibilityState === 'visible'");
}

// A web tab paints on the page's own background (white, when the page sets none) from its first
// frame, not on the window's near-black colour, which left plain text unreadable.
// A portal page in a web tab stays on the portal: each of kova's own pages is refused, as any
// address that is not the portal, and the page stays where it was. Web view "main" still
// returns to the setup page.
TEST_F(TabsTest, AWebTabNeverBecomesAPageOfKovasOwn) {
  EXPECT_EQ(open_tab("/workspace", "Work"), "app-1");
  CdpClient tab = app_->attach(url_contains(origin() + "/workspace"));
  tab.wait_for("document.readyState === 'complete' && typeof window.__FW__ === 'object'");
  tab.call("Page.enable");
  for (const char* local :
       {"kova://localhost/setup.html#change", "kova://localhost/setup.html", "kova://localhost/tabs.html",
        "kova://localhost/terminal.html?tab=term-9", "KOVA://LOCALHOST/index.html"}) {
    tab.evaluate("location.href = " + json(local).dump() + "; true");
    // The engine has decided once the frame has stopped loading.
    tab.wait_for_event("Page.frameStoppedLoading", 30s);
    EXPECT_EQ(tab.evaluate("location.href"), origin() + "/workspace") << local;
    EXPECT_FALSE(target_listed(app_->devtools_port(), "kova://localhost/setup.html")) << local;
  }
  // The tab's page still moves within the portal, and asks for nothing a local page may.
  tab.evaluate("location.href = '/a.html'; true");
  tab.wait_for("location.pathname === '/a.html' && document.readyState === 'complete'");
  EXPECT_EQ(invoke(tab, "clipboard_read", json::object()),
            json({{"error", "Command clipboard_read not allowed by ACL"}}));

  main_->evaluate("location.href = 'kova://localhost/setup.html#change'; true");
  wait_for_target(app_->devtools_port(), url_contains("kova://localhost/setup.html#change"));
}

TEST_F(TabsTest, AWebTabPaintsOnThePagesOwnBackground) {
  portal_->write_page("plain.html", "<!doctype html><title>Plain</title><p>Plain text, no style.</p>");
  std::filesystem::create_symlink("plain.html", portal_->root_dir() / "plain");
  EXPECT_EQ(open_tab("/plain", "Plain"), "app-1");
  wait_active("app-1");
  CdpClient tab = app_->attach(url_contains(origin() + "/plain"));
  tab.wait_for("document.readyState === 'complete'");
  const std::vector<std::uint8_t> png = tab.screenshot_png();
  QImage shot;
  ASSERT_TRUE(shot.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
  const QColor corner = shot.pixelColor(shot.width() - 5, shot.height() - 5);
  EXPECT_EQ(corner, QColor(Qt::white)) << corner.name().toStdString();
}

}  // namespace
}  // namespace kova::test
