// The browser-sharing commands of the portal page, and the program's sharing.
#include <exception>

#include "app_menu.hpp"
#include "browser_share.hpp"
#include "command.hpp"
#include "dispatch.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"

namespace kova {

BrowserShare browser_share_of(fw::App& app) {
  static const platform::SystemProxySetting system_proxy;
  BrowserShare share{app.state<AppState>(), Prefs::program(), system_proxy};
  share.ensure_tray = [&app] {
    try {
      build_tray(app);
    } catch (const std::exception& e) {
      throw CommandError(e.what());
    }
  };
  if (const BrowserShareHooks* hooks = app.try_state<BrowserShareHooks>()) share.on_change = hooks->on_change;
  return share;
}

void wire_browser_share_commands(Dispatcher& dispatcher) {
  dispatcher.wire("get_browser_share", [](fw::App&, fw::Invoke& invoke) {
    invoke.responder->resolve(share_with_browser_pref(Prefs::program()));
  });
  dispatcher.wire("set_browser_share", [](fw::App& app, fw::Invoke& invoke) {
    const bool enabled = fw::arg<bool>(invoke, "enabled");
    invoke.responder->resolve(apply_browser_share(browser_share_of(app), enabled));
  });
}

}  // namespace kova
