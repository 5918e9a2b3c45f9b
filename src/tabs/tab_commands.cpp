/*
 * Connects the tab registry's operations to the application's web views and wires the tab
 * commands. Each command reads its arguments, builds an AppTabSink over the app and hands the
 * process's registry and the sink to a registry operation. That operation calls the sink for its
 * effects, and the sink posts most of them through run_or_post, with labels copied into the
 * closures. The strip hears of changes through the "tabs:changed" and "tabs:scheme" events, and
 * strip_keys moves the keyboard between the strip and the active tab.
 */
#include "tabs/tab_commands.hpp"

#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "tabs/tab_placement.hpp"
#include "tabs/tab_registry.hpp"

namespace kova {

namespace {

// exitFullscreen is called only while an element is in full screen, since the call rejects
// otherwise.
const char* const kExitFullscreenScript = "document.fullscreenElement && document.exitFullscreen()";
// A 320 ms opacity fade from 0 to 1 over the whole page.
const char* const kFadeInScript =
    "document.documentElement.animate([{opacity:0},{opacity:1}],{duration:320,easing:'cubic-bezier(0.2,0.8,0.2,1)'})";

// Does nothing when no web view has the label, for example one closed before the posted work ran.
void eval_in(fw::App& app, const std::string& label, const std::string& script) {
  if (fw::WebView* view = app.webview(label)) view->eval(script);
}

// The answer of every command that returns nothing.
void resolve_null(fw::Invoke& invoke) { invoke.responder->resolve(nullptr); }

}  // namespace

// ---- The sink ----

bool AppTabSink::page_fullscreen() const { return kova::page_fullscreen().load(); }

void AppTabSink::end_page_fullscreen(const std::vector<std::string>& labels) {
  // The flag is cleared at once on the calling thread. The pages leave full screen only when the
  // posted work runs.
  set_page_fullscreen(app_, false);
  // labels is copied into the closure, since the caller's vector may be gone by the time the work
  // runs.
  app_.run_or_post([&app = app_, labels] {
    for (const std::string& label : labels) eval_in(app, label, kExitFullscreenScript);
  });
}

void AppTabSink::tabs_changed() { emit_tabs_changed(app_); }

void AppTabSink::fade_in_main() {
  app_.run_or_post([&app = app_] { eval_in(app, "main", kFadeInScript); });
}

void AppTabSink::focus_main_later() { kova::focus_main_later(app_); }
void AppTabSink::layout_and_focus(const std::string& label) { kova::layout_and_focus(app_, label); }
void AppTabSink::layout() { layout_tabs(app_); }

void AppTabSink::focus(const std::string& label) {
  app_.run_or_post([&app = app_, label] {
    if (fw::WebView* view = app.webview(label)) view->focus();
  });
}

// Ends the tab's terminal session through the process's hooks.
void AppTabSink::kill_session(std::uint64_t session) { hooks(app_).end_terminal_session(session); }

void AppTabSink::close_webview(const std::string& label, int delay_ms, bool leave) {
  app_.run_or_post([&app = app_, label, delay_ms, leave] {
    // The view may have closed between posting and running; then nothing is sent and nothing is
    // closed.
    if (!app.webview(label)) return;
    // With leave, the page gets "terminal:leave" carrying its own label before its close is
    // scheduled delay_ms ahead.
    if (leave) app.emit_to(label, "terminal:leave", fw::Json(label));
    close_webview_later(app, label, delay_ms);
  });
}

// ---- Operations on the process's registry ----

void select_tab(fw::App& app, const std::string& label) {
  AppTabSink sink(app);
  select_tab(tab_registry(), sink, label);
}

void close_tab(fw::App& app, const std::string& label) {
  AppTabSink sink(app);
  close_tab(tab_registry(), sink, label);
}

fw::Json tabs_state() { return tabs_state(tab_registry(), tab_scheme(), history_flags()); }

void emit_tabs_changed(fw::App& app) {
  app.run_or_post([&app] {
    try {
      app.emit_to("tabs", "tabs:changed", tabs_state());
    } catch (const std::exception&) {
      // A state that can't be written (a title with broken UTF-8) is not sent; the next one is.
    }
  });
}

void set_tabs_scheme(fw::App& app, const fw::Json& scheme) {
  // Stored before the send, which, unlike emit_tabs_changed, runs on the calling thread rather
  // than being posted.
  store_tab_scheme(tab_scheme(), scheme);
  try {
    app.emit_to("tabs", "tabs:scheme", scheme);
  } catch (const std::exception&) {
    // The strip picks the scheme up with its next state.
  }
}

void strip_keys(fw::App& app, bool take) {
  app.run_or_post([&app, take] {
    fw::WebView* strip = app.webview("tabs");
    // Nothing to do when the strip's web view or its widget is missing.
    if (!strip || !strip->view()) return;
    if (take) {
      strip->focus();
      return;
    }
    if (!strip->view()->hasFocus()) return;  // the keyboard went elsewhere meanwhile: it stays there
    std::string active;
    {
      std::lock_guard lock(tab_registry().mutex);
      active = tab_registry().active;
    }
    // When the active label has no web view, the keyboard stays with the strip.
    if (fw::WebView* view = app.webview(active)) view->focus();
  });
}

// ---- Commands ----

void wire_tab_commands(Dispatcher& dispatcher) {
  dispatcher.wire("tabs_state", [](fw::App&, fw::Invoke& invoke) { invoke.responder->resolve(tabs_state()); });
  dispatcher.wire("tab_select", [](fw::App& app, fw::Invoke& invoke) {
    select_tab(app, fw::arg<std::string>(invoke, "id"));
    resolve_null(invoke);
  });
  dispatcher.wire("tab_close", [](fw::App& app, fw::Invoke& invoke) {
    close_tab(app, fw::arg<std::string>(invoke, "id"));
    resolve_null(invoke);
  });
  dispatcher.wire("tab_cycle", [](fw::App& app, fw::Invoke& invoke) {
    AppTabSink sink(app);
    cycle_tab(tab_registry(), sink, fw::arg<std::int32_t>(invoke, "step"));
    resolve_null(invoke);
  });
  dispatcher.wire("tab_move", [](fw::App& app, fw::Invoke& invoke) {
    const auto id = fw::arg<std::string>(invoke, "id");
    // The new position is read as an unsigned index, so a negative value can't be passed through
    // this command.
    const auto index = fw::arg<std::uint64_t>(invoke, "index");
    AppTabSink sink(app);
    move_tab(tab_registry(), sink, id, index);
    resolve_null(invoke);
  });
  dispatcher.wire("tab_rename", [](fw::App& app, fw::Invoke& invoke) {
    const auto id = fw::arg<std::string>(invoke, "id");
    const auto title = fw::arg<std::string>(invoke, "title");
    AppTabSink sink(app);
    rename_tab(tab_registry(), sink, id, title);
    resolve_null(invoke);
  });
  dispatcher.wire("tab_ready", [](fw::App& app, fw::Invoke& invoke) {
    AppTabSink sink(app);
    tab_ready(tab_registry(), sink, fw::arg<std::string>(invoke, "id"));
    resolve_null(invoke);
  });
  dispatcher.wire("strip_keys", [](fw::App& app, fw::Invoke& invoke) {
    strip_keys(app, fw::arg<bool>(invoke, "take"));
    resolve_null(invoke);
  });
  dispatcher.wire("tab_title", [](fw::App& app, fw::Invoke& invoke) {
    const auto id = fw::arg<std::string>(invoke, "id");
    const auto title = fw::arg<std::string>(invoke, "title");
    AppTabSink sink(app);
    // The title comes from the terminal page and goes through terminal_tab_title, not rename_tab.
    terminal_tab_title(tab_registry(), sink, id, title);
    resolve_null(invoke);
  });
}

}  // namespace kova
