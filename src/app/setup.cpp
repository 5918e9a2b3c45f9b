#include "main_window.hpp"

#include <QSystemTrayIcon>
#include <cstdio>

#include "app_menu.hpp"
#include "browser_share.hpp"
#include "build_config.hpp"
#include "command.hpp"
#include "context/app_context.hpp"
#include "framework/json.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/window.hpp"
#include "navigation.hpp"
#include "platform/opener.hpp"
#include "prefs.hpp"
#include "proxy.hpp"
#include "tab_registry.hpp"
#include "tabs.hpp"
#include "web_tabs.hpp"

namespace kova {

namespace {

constexpr int kWidth = 1360;
constexpr int kHeight = 880;
const QColor kBackground(7, 8, 12, 255);
std::atomic<bool> tray_present{false};

void open_externally(const std::string& url) { platform::open_with_default_program(url); }

std::string url_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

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
    if (tray_present.load() && QSystemTrayIcon::isSystemTrayAvailable()) {
      w->hide();
    } else {
      w->minimize();
    }
    return false;
  });
}

}  // namespace

std::string browser_args(std::uint16_t pac_port) {
  return "--proxy-pac-url=http://127.0.0.1:" + std::to_string(pac_port) + "/proxy.pac";
}

std::string page_globals_script() {
  return "window.__KOVA_DOMAIN__ = " + fw::Json(build::kPortalDomain).dump() +
         "; window.__KOVA_APP__ = { platform: " + fw::Json("linux").dump() +
         ", version: " + fw::Json(kVersion).dump() + " };";
}

fw::WebViewOptions portal_webview_builder(fw::App&, const std::string& label, const QUrl& url) {
  fw::WebViewOptions o;
  o.label = label;
  o.url = url;
  o.background = kBackground;
  o.init_scripts = {page_globals_script()};
  o.clipboard = true;
  o.on_navigation = [](const QUrl& target) { return on_portal_navigation(url_text(target), open_externally); };
  o.on_new_window = [](const QUrl& target) { return on_portal_new_window(url_text(target), open_externally); };
  return o;
}

void navigate_main(fw::App& app, std::string_view fragment) {
  app.run_on_main([&app, fragment = std::string(fragment)] {
    if (fw::WebView* view = app.webview("main")) view->navigate(app.local_url("/setup.html" + fragment));
  });
}

fw::Window& main_webview_window(fw::App& app) {
  fw::Window* w = app.window("main");
  if (!w) throw CommandError("No window");
  return *w;
}

fw::WebView& main_webview(fw::App& app) {
  fw::WebView* v = app.webview("main");
  if (!v) throw CommandError("No window");
  return *v;
}

void show_main_window(fw::App& app) {
  auto show = [&app] {
    if (fw::Window* w = app.window("main")) w->show_and_focus();
  };
  if (app.on_main_thread()) {
    show();
  } else {
    app.run_on_main(show);
  }
}

void set_tray_present(bool present) { tray_present.store(present); }

void setup_app(fw::App& app, SetupInputs inputs) {
  if (inputs.listener) start_instance_listener(std::move(*inputs.listener), [&app] { show_main_window(app); });

  const net::PortResult pac = start_pac_server(inputs.socks_port, 0);
  if (!pac.ok()) throw std::runtime_error(pac.error);
  const std::string args = browser_args(pac.port);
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
  w.background = kBackground;
  w.visible = false;
  fw::Window* window = app.create_window(w);

  window->add_webview(local_page_webview_builder(app, "tabs", "tabs.html"), QRect(0, 0, kWidth, kStripHeight));
  window->add_webview(portal_webview_builder(app, "main", app.local_url("/setup.html")),
                      QRect(0, kStripHeight, kWidth, kHeight - kStripHeight));
  if (fw::WebView* portal = app.webview("main")) {
    attach_history_handler(app, *portal);
    attach_fullscreen_handler(app, *portal);
  }
  attach_main_window_events(app, *window);
  attach_window_menu(app, *window);
  window->showMaximized();
  layout_tabs(app);

  try {
    build_tray(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Tray: %s\n", e.what());
  }
  if (share_with_browser_pref(Prefs::program())) {
    try {
      start_browser_share(browser_share_of(app));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Sharing with the browser: %s\n", e.what());
    }
  }
}

}  // namespace kova
