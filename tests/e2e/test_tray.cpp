// kova's tray icon in the real program under the test desktop, with both kinds of tray host a
// desktop offers: an XEmbed tray (Debian's trayer, which docks the icon as a window of its own)
// and a StatusNotifierItem host on the bus (the fake tray host, which reads the item as a
// desktop's tray does). The icon docks or registers, a click on it opens the media flyout, and
// every quit, through the tray's menu or by SIGTERM, ends kova with status 0; the icon reads on a
// light panel and on a dark one.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cdp.hpp"
#include "support/eventually.hpp"
#include "support/launch.hpp"
#include "support/screen_image.hpp"
#include "support/session.hpp"
#include "support/tray_flyout.hpp"
#include "support/window_moves.hpp"
#include "support/x_windows.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// The test desktop's X server, asked directly.
class XServer {
 public:
  XServer() : connection_(xcb_connect(nullptr, &screen_number_)) {
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("no X display");
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_number_; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
  }
  ~XServer() { xcb_disconnect(connection_); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // The window that holds the XEmbed tray's selection of this screen, or 0.
  xcb_window_t tray_owner() {
    auto* owner = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen_number_))),
        nullptr);
    const xcb_window_t window = owner ? owner->owner : 0;
    free(owner);
    return window;
  }

  // Every window below the given one (the root when 0) whose WM_CLASS names that class, with the
  // window it sits in.
  struct Found {
    xcb_window_t window;
    xcb_window_t parent;
  };
  std::vector<Found> windows_of_class(const std::string& wanted, xcb_window_t top = 0) {
    std::vector<Found> out;
    walk(top ? top : root_, [&](xcb_window_t w, xcb_window_t parent) {
      if (wm_class(w) == wanted) out.push_back({w, parent});
    });
    return out;
  }

  // A shown pop-up menu of kova's: a top-level window that no window manager places, and no
  // tooltip; or nothing.
  std::optional<xcb_window_t> popup_menu() {
    const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t tooltip = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
    std::optional<xcb_window_t> out;
    walk(root_, [&](xcb_window_t w, xcb_window_t parent) {
      if (parent != root_ || out || wm_class(w) != "kova") return;
      auto* attrs = xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, w), nullptr);
      const bool popup = attrs && attrs->override_redirect && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attrs);
      if (!popup) return;
      auto* reply =
          xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, w, type, XCB_ATOM_ATOM, 0, 16), nullptr);
      bool is_tooltip = false;
      if (reply) {
        const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
          is_tooltip = is_tooltip || types[i] == tooltip;
      }
      free(reply);
      if (!is_tooltip) out = w;
    });
    return out;
  }

  bool viewable(xcb_window_t window) {
    auto* attrs = xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool shown = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attrs);
    return shown;
  }

  std::optional<Rect> geometry(xcb_window_t window) {
    auto* g = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    if (!g) return std::nullopt;
    auto* at = xcb_translate_coordinates_reply(connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0),
                                               nullptr);
    Rect r{at ? at->dst_x : 0, at ? at->dst_y : 0, g->width, g->height};
    free(at);
    free(g);
    return r;
  }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t out = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return out;
  }

  // The class part of WM_CLASS ("instance\0class\0").
  std::string wm_class(xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    std::string text;
    if (reply)
      text.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    free(reply);
    const auto zero = text.find('\0');
    if (zero == std::string::npos) return {};
    const std::string rest = text.substr(zero + 1);
    return rest.substr(0, rest.find('\0'));
  }

  void walk(xcb_window_t window, const std::function<void(xcb_window_t, xcb_window_t)>& visit) {
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    if (!tree) return;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    const std::vector<xcb_window_t> children(kids, kids + xcb_query_tree_children_length(tree));
    free(tree);
    for (xcb_window_t child : children) {
      visit(child, window);
      walk(child, visit);
    }
  }

  int screen_number_ = 0;
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
};

// How a test ends kova.
struct Quit {
  std::string name;
  std::function<void(LaunchedProgram&)> ask;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { app_ = std::make_unique<LaunchedProgram>(LaunchOptions{.program = KOVA_PROGRAM}); }

  // Waits until window "music" is shown, as the program itself holds it.
  bool flyout_shows() {
    if (!flyout_) flyout_ = attach_flyout(*app_);
    return eventually([&] { return flyout_->evaluate("__FW__.window.getCurrentWindow().isVisible()", true) == true; });
  }

  // Waits for kova to end by itself and says how.
  std::string ended() {
    const std::optional<ExitStatus> status = app_->wait_exit(30s);
    if (!status) return "still running";
    return status->describe();
  }

  // kova's icon window docked and shown inside trayer's panel.
  static std::optional<xcb_window_t> docked_icon(XServer& x) {
    for (const auto& panel : x.windows_of_class("trayer"))
      for (const auto& found : x.windows_of_class("kova", panel.window))
        if (x.viewable(found.window)) return found.window;
    return std::nullopt;
  }

  std::unique_ptr<LaunchedProgram> app_;
  std::unique_ptr<CdpClient> flyout_;
};

// trayer docks kova's icon as a window of kova's own inside its panel; a left click on it opens the
// flyout; the quit, from the icon's menu or by SIGTERM, ends kova with status 0.
TEST_F(TrayTest, AnXEmbedTrayDocksTheIconItsClickOpensTheFlyoutAndEveryQuitEndsCleanly) {
  XServer x;
  ASSERT_EQ(x.tray_owner(), 0u) << "another tray already runs on this display";
  Child trayer({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                "--SetDockType", "true", "--SetPartialStrut", "false"},
               app_->dir() / "trayer.out");
  ASSERT_TRUE(eventually([&] { return x.tray_owner() != 0; })) << "trayer never took the tray";

  const std::vector<Quit> quits = {
      {"Quit in the icon's menu",
       [&x](LaunchedProgram&) {
         // The right button opens the icon's menu: "Open kova", then "Quit".
         ASSERT_TRUE(xdotool({"click", "3"}));
         std::optional<xcb_window_t> menu;
         ASSERT_TRUE(eventually([&] { return (menu = x.popup_menu()).has_value(); })) << "no menu showed";
         const Rect box = *x.geometry(*menu);
         ASSERT_TRUE(
             xdotool({"mousemove", std::to_string(box.center_x()), std::to_string(box.y + box.height * 3 / 4)}));
         ASSERT_TRUE(xdotool({"click", "1"}));
       }},
      {"SIGTERM", [](LaunchedProgram& app) { ::kill(app.pid(), SIGTERM); }},
  };
  for (const Quit& quit : quits) {
    SCOPED_TRACE(quit.name);
    flyout_.reset();
    app_->start();
    // Docked: a window of kova's, shown inside trayer's panel.
    std::optional<xcb_window_t> icon;
    ASSERT_TRUE(eventually([&] { return (icon = docked_icon(x)).has_value(); }))
        << "the icon never docked; stderr: " << app_->stderr_text();
    const Rect at = *x.geometry(*icon);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(at.center_x()), std::to_string(at.center_y())}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    EXPECT_TRUE(flyout_shows());
    quit.ask(*app_);
    EXPECT_EQ(ended(), "exit code 0") << app_->stderr_text();
  }
}

// On a dark desktop (here from GTK_THEME) the icon's menu in an XEmbed tray is dark, as kova's own
// dialog and its application menu are.
TEST_F(TrayTest, TheIconsMenuIsDarkOnADarkDesktop) {
  XServer x;
  ASSERT_EQ(x.tray_owner(), 0u) << "another tray already runs on this display";
  Child trayer({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
                "--SetDockType", "true", "--SetPartialStrut", "false"},
               app_->dir() / "trayer.out");
  ASSERT_TRUE(eventually([&] { return x.tray_owner() != 0; })) << "trayer never took the tray";
  app_ =
      std::make_unique<LaunchedProgram>(LaunchOptions{.program = KOVA_PROGRAM, .env = {{"GTK_THEME", "Adwaita:dark"}}});
  app_->start();
  std::optional<xcb_window_t> icon;
  ASSERT_TRUE(eventually([&] { return (icon = docked_icon(x)).has_value(); }))
      << "the icon never docked; stderr: " << app_->stderr_text();
  const Rect at = *x.geometry(*icon);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(at.center_x()), std::to_string(at.center_y())}));
  ASSERT_TRUE(xdotool({"click", "3"}));
  std::optional<xcb_window_t> menu;
  ASSERT_TRUE(eventually([&] { return (menu = x.popup_menu()).has_value(); })) << "no menu showed";
  std::optional<double> lightness;
  EXPECT_TRUE(eventually([&] {
    lightness = window_lightness(std::to_string(*menu));
    return lightness && *lightness < 0.35;
  })) << "mean lightness "
      << lightness.value_or(-1);
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  EXPECT_TRUE(app_->stop().success());
}

// The icon as it shows before any tint, in trayer's own light panel and in a dark one: most of the
// pixels where it differs from the panel stand at 3:1 or more against the panel (the light mark on
// a dark panel, its dark outline on a light one), read from the screen.
TEST_F(TrayTest, TheIconReadsOnLightAndDarkPanels) {
  XServer x;
  ASSERT_EQ(x.tray_owner(), 0u) << "another tray already runs on this display";
  const std::vector<std::pair<std::string, std::vector<std::string>>> panels = {
      {"light", {}}, {"dark", {"--transparent", "true", "--tint", "0x202020", "--alpha", "0"}}};
  for (const auto& [name, options] : panels) {
    SCOPED_TRACE(name);
    std::vector<std::string> argv = {"/usr/bin/trayer",
                                     "--edge",
                                     "bottom",
                                     "--align",
                                     "right",
                                     "--widthtype",
                                     "request",
                                     "--height",
                                     "32",
                                     "--SetDockType",
                                     "true",
                                     "--SetPartialStrut",
                                     "false"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::optional<Child> trayer(std::in_place, argv, app_->dir() / ("trayer-" + name + ".out"));
    ASSERT_TRUE(eventually([&] { return x.tray_owner() != 0; })) << "trayer never took the tray";
    app_->start();
    std::optional<xcb_window_t> icon;
    ASSERT_TRUE(eventually([&] { return (icon = docked_icon(x)).has_value(); }))
        << "the icon never docked; stderr: " << app_->stderr_text();
    const Rect at = *x.geometry(*icon);
    ASSERT_GE(at.width, 16);
    // The panel's colour: the most common one of trayer's window around the icon.
    std::optional<Rect> around;
    for (const auto& found : x.windows_of_class("trayer"))
      if (const auto r = x.geometry(found.window); r && r->width * r->height > at.width * at.height) around = r;
    ASSERT_TRUE(around.has_value()) << "no trayer window around the icon";
    QColor panel;
    double share = 0;
    int marked = 0;
    QImage shot;
    const bool reads = eventually([&] {
      shot = screen_image();
      if (shot.isNull()) return false;
      std::map<QRgb, int> beside;
      for (int y = around->y; y < around->y + around->height; ++y)
        for (int xx = around->x; xx < around->x + around->width; ++xx)
          if (xx < at.x || xx >= at.x + at.width || y < at.y || y >= at.y + at.height) ++beside[shot.pixel(xx, y)];
      if (beside.empty()) return false;
      panel = QColor(std::max_element(beside.begin(), beside.end(), [](const auto& a, const auto& b) {
                       return a.second < b.second;
                     })->first);
      int strong = 0;
      marked = 0;
      for (int y = at.y; y < at.y + at.height; ++y)
        for (int xx = at.x; xx < at.x + at.width; ++xx) {
          const double c = contrast(QColor(shot.pixel(xx, y)), panel);
          if (c < 1.1) continue;  // the panel showing through
          ++marked;
          if (c >= 3.0) ++strong;
        }
      share = marked ? static_cast<double>(strong) / marked : 0;
      return marked >= at.width * at.height / 5 && share >= 0.4;
    });
    ASSERT_FALSE(shot.isNull()) << "no screenshot (is ImageMagick's import installed?)";
    shot.copy(at.x - 8, at.y - 4, at.width + 16, at.height + 8)
        .save(QString::fromStdString((app_->dir() / ("tray-" + name + ".png")).string()));
    EXPECT_TRUE(reads) << "on the " << name << " panel " << panel.name().toStdString() << " only "
                       << static_cast<int>(share * 100) << "% of the icon's " << marked
                       << " marked pixels stand at 3:1 or more";
    std::printf("%s panel %s, icon %dx%d in %dx%d: %d%% of %d marked pixels at 3:1 or more\n", name.c_str(),
                panel.name().toStdString().c_str(), at.width, at.height, around->width, around->height,
                static_cast<int>(share * 100), marked);
    EXPECT_TRUE(app_->stop().success()) << app_->stderr_text();
    trayer.reset();
    ASSERT_TRUE(eventually([&] { return x.tray_owner() == 0; })) << "trayer kept the tray";
  }
}

// With trayer at the top of the screen (a panel that reserves its strip), the flyout hangs 12
// pixels below the panel's edge and 12 inside the screen's right edge at every opening, and its top
// edge stays there while it takes its page's height: a place where a tile showed still holds it.
TEST_F(TrayTest, UnderATopPanelTheFlyoutOpensInTheSamePlaceEveryTime) {
  XServer x;
  ASSERT_EQ(x.tray_owner(), 0u) << "another tray already runs on this display";
  Child trayer({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                "--SetDockType", "true", "--SetPartialStrut", "true"},
               app_->dir() / "trayer.out");
  ASSERT_TRUE(eventually([&] { return x.tray_owner() != 0; })) << "trayer never took the tray";
  app_->start();
  std::optional<xcb_window_t> icon;
  ASSERT_TRUE(eventually([&] { return (icon = docked_icon(x)).has_value(); }))
      << "the icon never docked; stderr: " << app_->stderr_text();
  int panel_bottom = 0;
  for (const auto& found : x.windows_of_class("trayer"))
    if (const auto r = x.geometry(found.window)) panel_bottom = std::max(panel_bottom, r->y + r->height);
  ASSERT_EQ(panel_bottom, 28);
  const int top = panel_bottom + 12;
  const int left = 1920 - 12 - 360;

  // The flyout's own X window, shown: 360 pixels wide, of kova's class.
  const auto flyout_window = [&]() -> std::optional<Rect> {
    for (const auto& found : x.windows_of_class("kova"))
      if (const auto r = x.geometry(found.window); r && r->width == 360 && x.viewable(found.window)) return r;
    return std::nullopt;
  };
  GeometryChanges moves;
  auto last_click = std::chrono::steady_clock::now() - 1h;
  for (int opening = 1; opening <= 5; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    const Rect at = *x.geometry(*icon);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(at.center_x()), std::to_string(at.center_y())}));
    // A press within the toolkit's double-click time (400 ms) of the last one on the icon is a
    // double click, which the icon doesn't take: the clicks keep further apart, as a user's do.
    std::this_thread::sleep_until(last_click + 600ms);
    ASSERT_TRUE(xdotool({"click", "1"}));
    last_click = std::chrono::steady_clock::now();
    ASSERT_TRUE(flyout_shows());
    flyout_->wait_for("document.hasFocus()");
    // Settled: the window has taken its page's height.
    std::optional<Rect> shown;
    const bool settled = eventually([&] {
      const int content =
          flyout_->evaluate("Math.ceil(document.getElementById('flyout').getBoundingClientRect().height)").get<int>();
      shown = flyout_window();
      return shown && shown->height == std::max(content, 120);
    });
    ASSERT_TRUE(settled) << "the flyout never took its page's height";
    EXPECT_EQ(shown->x, left);
    EXPECT_EQ(shown->y, top);
    for (const WindowBox& c : moves.take())
      if (c.width == 360) {
        EXPECT_EQ(c.y, top) << "the flyout stood " << c.height << " high at " << c.x << "," << c.y;
      }
    // Escape hides it, as its page asks.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(eventually([&] { return !flyout_window(); })) << "Escape left the flyout shown";
  }
  EXPECT_TRUE(app_->stop().success()) << app_->stderr_text();
}

// The tray host reads kova's item as a desktop's tray does: its icon, tooltip and menu; a click
// through the host opens the flyout; Quit in the item's menu ends kova with status 0, and the host
// drops the item once kova has left the bus.
TEST_F(TrayTest, AStatusNotifierHostReadsTheItemClicksItAndQuitsThroughItsMenu) {
  FakeTrayHost host(KOVA_FAKE_TRAY_HOST, app_->dir());
  ASSERT_TRUE(host.wait_ready());
  app_->start();
  ASSERT_TRUE(eventually([&] { return host.newest_item().has_value(); }))
      << "kova's item never registered; stderr: " << app_->stderr_text();
  const std::string item = *host.newest_item();
  const json reading = host.reading(item);
  EXPECT_EQ(reading["tooltip"], "kova") << reading;
  EXPECT_EQ(reading["status"], "Active") << reading;
  EXPECT_EQ(reading["item_is_menu"], false) << reading;
  EXPECT_NE(reading["menu"], "") << reading;
  EXPECT_NE(reading["menu"], "/") << reading;
  ASSERT_FALSE(reading["icon_sizes"].empty()) << reading;
  for (const json& size : reading["icon_sizes"])
    EXPECT_EQ(size.get<std::string>().find("short"), std::string::npos) << reading;

  const ProgramOutput click = host.click(item);
  ASSERT_EQ(click.status, 0) << click.text;
  EXPECT_TRUE(flyout_shows());

  // An entry the menu does not have is not clicked.
  EXPECT_NE(host.menu_click(item, "Close").status, 0);
  const ProgramOutput quit = host.menu_click(item, "Quit");
  ASSERT_EQ(quit.status, 0) << quit.text;
  EXPECT_EQ(ended(), "exit code 0") << app_->stderr_text();
  EXPECT_TRUE(eventually([&] { return host.gone(item); }));
  const ProgramOutput listed =
      run_program({"dbus-send", "--session", "--print-reply", "--dest=org.kde.StatusNotifierWatcher",
                   "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                   "string:org.kde.StatusNotifierWatcher", "string:RegisteredStatusNotifierItems"});
  ASSERT_EQ(listed.status, 0) << listed.text;
  EXPECT_EQ(listed.text.find(item), std::string::npos) << listed.text;
}

}  // namespace
}  // namespace kova::test
