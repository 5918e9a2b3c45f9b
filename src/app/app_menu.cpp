/*
 * Builds the window menu and the tab strip's pop-up menu, and routes their item ids through
 * on_app_menu_event. Ids the function does not know go to the tab menus. It also creates the tray
 * icon once, with its own menu and a left-click flyout. Finally it wires the app_menu and
 * portal_reload commands, which queue their work on the main thread and answer through the saved
 * responder.
 */
#include "app/app_menu.hpp"

#include <atomic>
#include <memory>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/main_window.hpp"
#include "core/states.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/tray.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "music/flyout.hpp"
#include "tabs/tab_menu_commands.hpp"
#include "terminal/terminal_tabs.hpp"
#include "tunnel/wireproxy.hpp"

namespace kova {

namespace {

// the_tray is touched only on the GUI thread. tray_exists mirrors it as an atomic so other threads
// can ask tray_shown().
fw::Tray* the_tray = nullptr;  // GUI thread only
std::atomic<bool> tray_exists{false};

void reload_portal(fw::App& app) {
  if (fw::WebView* view = app.webview("main")) view->eval("location.reload()");
}

}  // namespace

// Everything sits in one "kova" submenu. The new-terminal submenu comes after the three plain
// items, and Quit comes last after a separator.
std::vector<fw::MenuEntry> window_menu_entries(fw::App& app) {
  std::vector<fw::MenuEntry> kova_menu = {
      fw::MenuItem{"change", "Change WireGuard config…", ""},
      fw::MenuItem{"reload", "Reload", "CmdOrCtrl+R"},
      fw::MenuItem{"new-terminal", "New terminal tab", "CmdOrCtrl+Shift+T"},
  };
  kova_menu.emplace_back(new_terminal_menu(app));
  kova_menu.emplace_back(fw::MenuSeparator{});
  kova_menu.emplace_back(fw::MenuQuit{"Quit"});
  return {fw::Submenu{"kova", std::move(kova_menu)}};
}

std::vector<fw::MenuEntry> popup_menu_entries(fw::App& app) {
  std::vector<fw::MenuEntry> entries = {fw::MenuItem{"new-terminal", "New terminal tab", "CmdOrCtrl+Shift+T"}};
  entries.emplace_back(new_terminal_menu(app));
  entries.emplace_back(fw::MenuSeparator{});
  entries.emplace_back(fw::MenuItem{"reload", "Reload kova", "CmdOrCtrl+R"});
  entries.emplace_back(fw::MenuItem{"change", "Change WireGuard config…", ""});
  entries.emplace_back(fw::MenuSeparator{});
  entries.emplace_back(fw::MenuItem{"quit", "Quit", ""});
  return entries;
}

void attach_window_menu(fw::App& app, fw::Window& window) {
  fw::set_window_menu(app, window, window_menu_entries(app));
}

void on_app_menu_event(fw::App& app, const std::string& id) {
  if (id == "quit") {
    app.exit(0);
  } else if (id == "new-terminal") {
    terminal::spawn_new_terminal_tab(app, std::nullopt);
  } else if (id == "change") {
    // The proxy is stopped before the page goes to "#change", so the config is replaced with no
    // tunnel running.
    tunnel::stop_wireproxy(app.state<AppState>());
    navigate_main(app, "#change");
  } else if (id == "reload") {
    reload_portal(app);
  } else {
    on_tab_menu_event(app, id);
  }
}

void on_tray_menu_event(fw::App& app, const std::string& id) {
  if (id == "tray-open") {
    show_main_window(app);
  } else if (id == "tray-quit") {
    app.exit(0);
  }
}

bool tray_shown() { return tray_exists.load(); }

void build_tray(fw::App& app, const QImage& icon) {
  // A second call returns here. The flag is set only after the Tray constructor returns, so a
  // throwing constructor leaves both unset and a later call can try again.
  if (the_tray) return;
  fw::TrayOptions options;
  options.id = "kova";
  options.tooltip = "kova";
  options.menu = {fw::MenuItem{"tray-open", "Open kova", ""}, fw::MenuItem{"tray-quit", "Quit", ""}};
  options.icon = icon.isNull() ? app.config().default_icon : icon;
  // A left click shows or hides the media flyout beside the icon.
  options.on_left_click = [&app](QRect icon) { music::toggle_flyout(app, icon); };
  the_tray = new fw::Tray(app, options);
  app.add_menu_listener([&app](const std::string& id) { on_tray_menu_event(app, id); });
  tray_exists.store(true);
}

void set_tray_icon(fw::App&, const QImage& image) {
  if (the_tray) the_tray->set_icon(image);
}

void wire_menu_commands(Dispatcher& dispatcher) {
  // The window label and responder are copied because the closure runs later on the main thread.
  // If run_on_main refuses the work, the command fails at once with the shutdown message.
  dispatcher.wire("app_menu", [](fw::App& app, fw::Invoke& invoke) {
    const std::string window_label = invoke.site.window;
    auto responder = invoke.responder;
    const bool queued = app.run_on_main([&app, window_label, responder] {
      fw::Window* window = app.window(window_label);
      if (!window) {
        responder->reject("No window");
        return;
      }
      fw::popup_menu(app, *window, popup_menu_entries(app));
      responder->resolve(nullptr);
    });
    if (!queued) throw CommandError("kova is shutting down.");
  });
  dispatcher.wire("portal_reload", [](fw::App& app, fw::Invoke& invoke) {
    auto responder = invoke.responder;
    const bool queued = app.run_on_main([&app, responder] {
      fw::WebView* view = app.webview("main");
      if (!view) {
        responder->reject("No window");
        return;
      }
      view->eval("location.reload()");
      responder->resolve(nullptr);
    });
    if (!queued) throw CommandError("kova is shutting down.");
  });
}

}  // namespace kova
