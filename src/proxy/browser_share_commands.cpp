// The browser-sharing commands of the portal page, and the program's sharing.
#include "proxy/browser_share_commands.hpp"

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "core/serial_queue.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"

namespace kova {

BrowserShare browser_share_of(fw::App& app) {
  // The single static setting object is created on first call and shared by every BrowserShare
  // built here for the rest of the run.
  static const platform::SystemProxySetting system_proxy;
  BrowserShare share{app.state<AppState>(), Prefs::program(), system_proxy};
  // The tray is the GUI thread's; a switch runs off it.
  share.ensure_tray = [&app] { app.call_and_wait([&app] { hooks(app).ensure_tray(app); }); };
  // Unlike ensure_tray, this callback is not wrapped in call_and_wait, so it runs on whichever
  // thread invokes it.
  share.on_change = [&app] { hooks(app).emit_flyout_state(app); };
  return share;
}

void post_browser_share_switch(fw::App& app, std::shared_ptr<fw::Responder> responder, std::function<fw::Json()> work) {
  // The queue is created once and shared by every later call, which is what keeps switches one at
  // a time and in arrival order.
  static const auto switches = std::make_shared<SerialQueue>(SerialQueue::Pool::Ordinary);
  switches->post(app.runtime(), {std::move(responder), std::move(work)});
}

void wire_browser_share_commands(Dispatcher& dispatcher) {
  dispatcher.wire("get_browser_share", [](fw::App&, fw::Invoke& invoke) {
    invoke.responder->resolve(share_with_browser_pref(Prefs::program()));
  });
  dispatcher.wire("set_browser_share", [](fw::App& app, fw::Invoke& invoke) {
    const bool enabled = fw::arg<bool>(invoke, "enabled");
    post_browser_share_switch(app, invoke.responder, [&app, enabled] {
      // The share is built inside the queued work, so each switch reads the app state and
      // preferences as they are when its turn comes, not when the command arrived.
      return fw::Json(apply_browser_share(browser_share_of(app), enabled));
    });
  });
}

}  // namespace kova
