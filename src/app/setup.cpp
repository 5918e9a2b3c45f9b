#include "app/setup.hpp"

#include <QSystemTrayIcon>
#include <cstdio>

#include "app/app_menu.hpp"
#include "app/network_change_retry.hpp"
#include "build_config.hpp"
#include "core/browser_args.hpp"
#include "core/main_window.hpp"
#include "core/portal_names.hpp"
#include "core/prefs.hpp"
#include "core/webviews.hpp"
#include "downloads/downloads.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/window.hpp"
#include "proxy/browser_share_commands.hpp"
#include "proxy/pac_server.hpp"
#include "shot/shot.hpp"
#include "tabs/tab_placement.hpp"
#include "tabs/tab_registry.hpp"
#include "tabs/web_tabs.hpp"
#include "tunnel/wireproxy.hpp"

namespace kova {

namespace {

constexpr int kWidth = 1360;
constexpr int kHeight = 880;
// The window has no system frame: this many logical pixels at each edge resize it.
constexpr int kResizeBorder = 5;
// Resized or rescaled: the tabs follow. A close request hides the window when the user keeps kova
// in the tray (minimises it when there is no tray to bring it back), and ends kova otherwise.
void attach_main_window_events(fw::App& app, fw::Window& window) {
  window.on_resized([&app] { layout_tabs(app); });
  window.on_scale_changed([&app] { layout_tabs(app); });
  fw::Window* w = &window;
  window.set_close_handler([&app, w] {
    if (!get_close_to_tray(Prefs::program())) {
      app.exit(0);
      return false;
    }
    if (tray_shown() && QSystemTrayIcon::isSystemTrayAvailable()) {
      w->hide();
    } else {
      w->minimize();
    }
    return false;
  });
}

// Dark pages where the desktop asks for dark; light otherwise.
PageScheme page_scheme(const SetupInputs& inputs) {
  if (!inputs.colour_scheme) return PageScheme::Light;
  const platform::ColourSchemeReading reading = inputs.colour_scheme();
  if (reading.note) std::fprintf(stderr, "%s\n", reading.note->c_str());
  return reading.scheme == platform::ColourScheme::Dark ? PageScheme::Dark : PageScheme::Light;
}

}  // namespace

void setup_app(fw::App& app, SetupInputs inputs) {
  if (inputs.listener) start_instance_listener(std::move(*inputs.listener), [&app] { show_main_window(app); });
  shot::start_shot_hotkey(app, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

  // The tunnel's fixed routes are the portal's from the start (a configuration's DNS servers join
  // them when it is used).
  note_tunnel_addresses(std::vector<std::string>(tunnel::kTunnelRoutes.begin(), tunnel::kTunnelRoutes.end()));
  // The web views get the proxy script itself: no server of ours stands between them and it; and
  // the desktop's light or dark setting, which the engine reads only now. The engine reads the
  // script once: it holds the search domains of this moment; kova's own lookup and the navigation
  // rules read them again whenever they change.
  const std::string args = browser_args(pac_script(build::kPortalDomain, inputs.socks_port), page_scheme(inputs));
  app.set_browser_args(args);  // before the first web view: the engine reads them once
  remember_browser_args(args);

  fw::WindowOptions w;
  w.label = "main";
  w.title = "kova";
  w.width = kWidth;
  w.height = kHeight;
  w.min_width = 400;
  w.min_height = 500;
  w.frameless = true;
  w.resize_border = kResizeBorder;
  w.background = kWindowBackground;
  w.visible = false;
  fw::Window* window = app.create_window(w);

  // The strip's presses leave the keyboard with the tab that has it; the strip takes the keys
  // only while it renames a tab (strip_keys).
  fw::WebViewOptions strip = local_page_webview_builder(app, "tabs", "tabs.html");
  strip.focus_on_press = false;
  window->add_webview(strip, QRect(0, 0, kWidth, kStripHeight));
  window->add_webview(portal_webview_builder(app, "main", app.local_url("/setup.html")),
                      QRect(0, kStripHeight, kWidth, kHeight - kStripHeight));
  if (fw::WebView* portal = app.webview("main")) {
    downloads::attach_download_handler(app, *portal);
    attach_fullscreen_handler(app, *portal);
    attach_history_handler(app, *portal);
    reload_portal_after_network_change(app, *portal);
  }
  attach_main_window_events(app, *window);
  attach_window_menu(app, *window);
  window->showMaximized();
  layout_tabs(app);

  try {
    build_tray(app, inputs.tray_icon ? inputs.tray_icon() : QImage());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Tray: %s\n", e.what());
  }
  const BrowserShare share = browser_share_of(app);
  if (share_with_browser_pref(Prefs::program())) {
    try {
      start_browser_share(share);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Sharing with the browser: %s\n", e.what());
    }
  }
  try {
    if (const auto told = give_back_unserved_share(share))
      std::fprintf(stderr, "Sharing with the browser: %s\n", told->c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Sharing with the browser: %s\n", e.what());
  }
}

}  // namespace kova
