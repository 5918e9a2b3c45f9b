#include "terminal/terminal_tabs.hpp"

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/webviews.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "tabs/tab_commands.hpp"
#include "tabs/tab_operations.hpp"
#include "tabs/tab_registry.hpp"
#include "terminal/detail/key_hold.hpp"
#include "terminal/profiles.hpp"
#include "terminal/terminal_tabs_core.hpp"

namespace kova::terminal {

namespace {

// On the GUI thread: the web view, parked beyond the window's left edge, and the tab's entry.
void add_terminal_tab(fw::App& app, const std::string& label, const TabProfile& profile) {
  fw::Window* window = app.window("main");
  if (!window) throw CommandError("No window");
  const double scale = window->scale_factor();
  const QSize logical = window->inner_size_logical();
  if (scale <= 0 || logical.isEmpty()) throw CommandError("No window size");
  fw::WebViewOptions options = local_page_webview_builder(app, label, terminal_page_path(label, profile.id));
  options.keys_to_page = true;
  // A new page would find its shell already started and its screen gone: a tab whose page's
  // renderer ended ends its shell and closes, as when the shell ends.
  options.on_renderer_lost = [&app](fw::WebView& view) { close_tab(app, view.label()); };
  const int strip = page_fullscreen().load() ? 0 : kStripHeight;
  const int w = logical.width();
  const QRect parked(-(100 + w), strip, w, std::max(logical.height() - strip, 0));
  try {
    window->add_webview(options, parked);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  // The keys typed from now on are the new tab's, kept until its shell runs.
  hold_keys_for(label);
  auto& registry = tab_registry();
  std::lock_guard lock(registry.mutex);
  registry.tabs.push_back(terminal_tab_entry(label, profile));
}

// Ctrl+Shift+T typed into window "main", on the GUI thread: the default profile's tab, opened
// before the next key is delivered.
void open_default_tab_now(fw::App& app) {
  const TabProfile profile = choose_tab_profile(wt::read_terminal_profiles(), std::nullopt);
  if (!app.window("main")) throw CommandError("No window");
  const std::string label = take_tab_label(tab_registry(), "term-");
  add_terminal_tab(app, label, profile);
  select_tab(app, label);
}

// The main-thread step after a shell has ended: its tab closes unless it runs another session.
void close_exited_terminal_tab(fw::App& app, const std::string& label, std::uint64_t session) {
  if (exited_tab_closes(tab_registry(), label, session)) close_tab(app, label);
}

}  // namespace

std::string open_terminal_tab(fw::App& app, const std::optional<std::string>& profile_id) {
  const TabProfile profile = choose_tab_profile(wt::read_terminal_profiles(), profile_id);
  if (!app.call_and_wait([&app] { return app.window("main") != nullptr; })) throw CommandError("No window");
  const std::string label = take_tab_label(tab_registry(), "term-");
  app.call_and_wait([&] { add_terminal_tab(app, label, profile); });
  select_tab(app, label);
  return label;
}

void spawn_new_terminal_tab(fw::App& app, std::optional<std::string> profile) {
  app.runtime().spawn([&app, profile = std::move(profile)] {
    try {
      open_terminal_tab(app, profile);
    } catch (const std::exception& e) {
      try {
        app.emit_to("tabs", "tabs:error", fw::Json("Couldn't open a terminal: " + std::string(e.what())));
      } catch (const std::exception&) {
        // A text that can't be sent is not sent.
      }
    }
  });
}

void wire_terminal_commands(Dispatcher& dispatcher, fw::App& app) {
  watch_terminal_keys(app, open_default_tab_now);
  dispatcher.wire("tab_new", [](fw::App& app, fw::Invoke& invoke) {
    const auto profile = fw::arg<std::optional<std::string>>(invoke, "profile");
    invoke.responder->resolve(open_terminal_tab(app, profile));
  });
  dispatcher.wire("terminal_start", [](fw::App& app, fw::Invoke& invoke) {
    const auto tab = fw::arg<std::string>(invoke, "tab");
    const auto cols = fw::arg<std::uint16_t>(invoke, "cols");
    const auto rows = fw::arg<std::uint16_t>(invoke, "rows");
    const auto output = fw::arg<std::shared_ptr<fw::Channel>>(invoke, "output");
    auto on_exit = [&app, tab](std::uint64_t session) {
      app.run_on_main([&app, tab, session] { close_exited_terminal_tab(app, tab, session); });
    };
    StartSteps steps;
    steps.profiles = [] { return wt::read_terminal_profiles(); };
    // The keys kept for the tab go to its own page once its shell runs, and nowhere when it can't.
    const bool own_page = invoke.site.webview == tab;
    fw::Json answer;
    try {
      answer = start_tab_terminal(tab_registry(), tab, cols, rows, output, on_exit, steps);
    } catch (const std::exception&) {
      if (own_page) release_keys_of(tab, false);
      throw;
    }
    if (own_page) release_keys_of(tab, true);
    invoke.responder->resolve(std::move(answer));
  });
  dispatcher.wire("terminal_write", [](fw::App&, fw::Invoke& invoke) {
    const auto tab = fw::arg<std::string>(invoke, "tab");
    const auto data = fw::arg<std::string>(invoke, "data");
    write_tab_terminal(tab_registry(), tab, data);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("terminal_resize", [](fw::App&, fw::Invoke& invoke) {
    const auto tab = fw::arg<std::string>(invoke, "tab");
    const auto cols = fw::arg<std::uint16_t>(invoke, "cols");
    const auto rows = fw::arg<std::uint16_t>(invoke, "rows");
    resize_tab_terminal(tab_registry(), tab, cols, rows);
    invoke.responder->resolve(nullptr);
  });
}

}  // namespace kova::terminal
