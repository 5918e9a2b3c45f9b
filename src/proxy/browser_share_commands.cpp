// The browser-sharing commands of the portal page, and the program's sharing.
#include "proxy/browser_share_commands.hpp"

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"

namespace kova {

BrowserShare browser_share_of(fw::App& app) {
  static const platform::SystemProxySetting system_proxy;
  BrowserShare share{app.state<AppState>(), Prefs::program(), system_proxy};
  share.ensure_tray = [&app] { hooks(app).ensure_tray(app); };
  share.on_change = [&app] { hooks(app).emit_flyout_state(app); };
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
