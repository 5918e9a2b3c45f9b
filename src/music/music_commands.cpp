#include "music/music_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/main_window.hpp"
#include "core/prefs.hpp"
#include "core/states.hpp"
#include "framework/args.hpp"
#include "framework/invoke.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "music/flyout.hpp"
#include "music/relay.hpp"
#include "proxy/browser_share.hpp"
#include "proxy/browser_share_commands.hpp"
#include "tabs/tab_commands.hpp"
#include "tabs/web_tabs.hpp"
#include "tools/keep_awake.hpp"

namespace kova::music {

namespace {

constexpr const char* kPortalNotOpen = "The portal isn't open.";
constexpr const char* kUnknownAction = "Unknown action.";

// The label of the web view whose player made the last report that was not "stopped".
Guarded<std::optional<std::string>>& music_owner() {
  static Guarded<std::optional<std::string>> owner;
  return owner;
}

// Whether this computer's disks are shared, as the portal last said; none before it said.
Guarded<std::optional<bool>>& device_share() {
  static Guarded<std::optional<bool>> shared;
  return shared;
}

// Evaluates the script in the web view of that label, or in "main" when that one is gone (with
// fall_back); answers the failure's sentence, or none. Any thread.
std::optional<std::string> eval_in_portal(fw::App& app, const std::string& label, const std::string& script,
                                          bool fall_back) {
  return app.call_and_wait([&]() -> std::optional<std::string> {
    fw::WebView* view = app.webview(label);
    if (!view && fall_back) view = app.webview("main");
    if (!view) return kPortalNotOpen;
    try {
      view->eval(script);
    } catch (const std::exception& e) {
      return e.what();
    }
    return std::nullopt;
  });
}

void throw_if(const std::optional<std::string>& failure) {
  if (failure) throw CommandError(*failure);
}

bool main_view_exists(fw::App& app) {
  return app.call_and_wait([&app] { return app.webview("main") != nullptr; });
}

// music_state: the portal page's player reports (GUI thread).
void music_state(fw::App& app, const std::string& sender, const fw::Json& report) {
  const bool stopped = is_stopped_report(report);
  const bool taken = music_owner().with([&](std::optional<std::string>& owner) {
    return take_report(owner, sender, stopped,
                       [&app](const std::string& label) { return app.webview(label) != nullptr; });
  });
  if (!taken) return;
  app.state<MusicState>().report.set(report);
  app.emit_to("music", "music:state", report);
  const std::string script = portal_event_script("music-remote", report);
  for (fw::WebView* view : app.webviews()) {
    if (!hears_remote_report(view->label(), sender)) continue;
    try {
      view->eval(script);
    } catch (const std::exception&) {
      // Each web view on its own: the others still hear of it.
    }
  }
}

void music_action(fw::App& app, const std::string& action, const fw::Json* seconds) {
  if (action == "open") {
    hide_flyout(app);
    show_main_window(app);
    return;
  }
  if (action == "close") {
    hide_flyout(app);
    return;
  }
  if (!is_player_action(action)) throw CommandError(kUnknownAction);
  const fw::Json detail = player_action_detail(action, seconds);
  const std::string target = music_owner().get().value_or("main");
  throw_if(eval_in_portal(app, target, portal_event_script("music", detail), true));
}

void flyout_quick(fw::App& app, const std::string& id) {
  const std::optional<QuickAction> quick = quick_action(id);
  if (!quick) throw CommandError(kUnknownAction);
  if (!main_view_exists(app)) throw CommandError(kPortalNotOpen);
  const fw::Json detail = {{"kind", quick->kind}, {"target", quick->target}};
  hide_flyout(app);
  show_main_window(app);
  if (select_tab_by_url(app, std::string(quick->target))) return;
  select_tab(app, "main");
  throw_if(eval_in_portal(app, "main", portal_event_script("quick", detail), false));
}

// The "awake" switch asks the desktop's services, which may take seconds: the asking runs on the
// blocking pool and the call is answered from there, so the GUI thread goes on at once. It
// answers its own sentence, keep-awake left off, when no inhibitor can be had.
void toggle_awake_off_the_gui_thread(fw::App& app, fw::Invoke& invoke) {
  auto call = std::make_shared<fw::Invoke>(std::move(invoke));
  fw::App* target = &app;
  const bool started = app.runtime().spawn_blocking([target, call] {
    run_guarded(
        [](fw::App& app, fw::Invoke& invoke) {
          tools::toggle_keep_awake();
          emit_flyout_state(app);
          invoke.responder->resolve(nullptr);
        },
        *target, *call);
  });
  if (!started) call->responder->reject("kova is shutting down.");
}

void flyout_toggle(fw::App& app, const std::string& which) {
  if (which == "files") {
    const std::optional<bool> shared = device_share().get();
    if (!app.webview("main")) throw CommandError(kPortalNotOpen);
    const fw::Json detail = {{"kind", "share"}, {"target", files_switch_target(shared)}};
    throw_if(eval_in_portal(app, "main", portal_event_script("quick", detail), false));
  } else {
    throw CommandError("Unknown switch.");
  }
}

fw::Json flyout_state() {
  const bool awake = tools::keep_awake_on();
  const bool browser = share_with_browser_pref(Prefs::program());
  return flyout_switches(awake, browser, device_share().get());
}

// The value under "seconds": absent and null alike are none; any other value must be a number.
const fw::Json* seconds_arg(const fw::Invoke& invoke) {
  if (!fw::arg<std::optional<double>>(invoke, "seconds")) return nullptr;
  return &invoke.json_args()->at("seconds");
}

}  // namespace

fw::Json music_report(fw::App& app) { return app.state<MusicState>().report.get(); }

void emit_flyout_state(fw::App& app) {
  try {
    app.emit_to("music", "flyout:state", flyout_state());
  } catch (const std::exception&) {
    // The flyout hears of it at its next showing.
  }
}

void wire_music_commands(Dispatcher& dispatcher) {
  dispatcher.wire("music_state", [](fw::App& app, fw::Invoke& invoke) {
    const auto report = fw::arg<fw::Json>(invoke, "state");
    music_state(app, invoke.site.webview, report);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("music_get", [](fw::App& app, fw::Invoke& invoke) { invoke.responder->resolve(music_report(app)); });
  dispatcher.wire("music_action", [](fw::App& app, fw::Invoke& invoke) {
    const auto action = fw::arg<std::string>(invoke, "action");
    music_action(app, action, seconds_arg(invoke));
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("flyout_quick", [](fw::App& app, fw::Invoke& invoke) {
    flyout_quick(app, fw::arg<std::string>(invoke, "id"));
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("flyout_state", [](fw::App&, fw::Invoke& invoke) { invoke.responder->resolve(flyout_state()); });
  dispatcher.wire("flyout_toggle", [](fw::App& app, fw::Invoke& invoke) {
    const auto which = fw::arg<std::string>(invoke, "which");
    if (which == "awake") {
      toggle_awake_off_the_gui_thread(app, invoke);
      return;
    }
    if (which == "browser") {
      post_browser_share_switch(app, invoke.responder, [&app] {
        toggle_browser_share(browser_share_of(app));
        return fw::Json(nullptr);
      });
      return;
    }
    flyout_toggle(app, which);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("set_device_share", [](fw::App& app, fw::Invoke& invoke) {
    device_share().set(fw::arg<bool>(invoke, "on"));
    emit_flyout_state(app);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("flyout_resize", [](fw::App& app, fw::Invoke& invoke) {
    flyout_resize(app, fw::arg<double>(invoke, "height"));
    invoke.responder->resolve(nullptr);
  });
}

}  // namespace kova::music
