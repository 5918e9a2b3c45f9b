#pragma once
// The tab commands and the strip's state on the program's windows: selecting, closing, cycling,
// moving, renaming, readiness and terminal titles, "tabs:changed" and the strip's colour scheme.
// The registry logic is tab_core.hpp's; AppTabSink carries its effects out on window "main",
// every widget touched on the GUI thread. Callable from any thread; nothing here waits for the
// GUI thread.
#include <cstdint>
#include <functional>
#include <string>

#include "framework/json.hpp"
#include "tabs/tab_operations.hpp"

namespace fw {
class App;
}

namespace kova {

class Dispatcher;

// Makes the tab active (ending page full screen first) and tells the strip.
void select_tab(fw::App& app, const std::string& label);
// Removes the tab, ends its terminal session, closes its web view after a short delay and selects
// its neighbour (the right one, or the left one for the last tab). "main" never closes.
void close_tab(fw::App& app, const std::string& label);

// The strip's state (TabsState) from the process's registry.
fw::Json tabs_state();
// "tabs:changed" with a fresh state to the strip; built on the GUI thread, so the strip gets the
// states in the order the registry took them.
void emit_tabs_changed(fw::App& app);
// Stores the portal's colours and sends "tabs:scheme" to the strip.
void set_tabs_scheme(fw::App& app, const fw::Json& scheme);

// The strip takes the keyboard (a tab's title is being edited in it), or gives it back to the
// active tab when it still has it. The strip's presses never take it (setup builds the strip so).
void strip_keys(fw::App& app, bool take);

// The registry operations' effects on the application's windows and web views.
class AppTabSink final : public TabSink {
 public:
  explicit AppTabSink(fw::App& app) : app_(app) {}
  bool page_fullscreen() const override;
  void end_page_fullscreen(const std::vector<std::string>& labels) override;
  void tabs_changed() override;
  void fade_in_main() override;
  void focus_main_later() override;
  void layout_and_focus(const std::string& label) override;
  void layout() override;
  void focus(const std::string& label) override;
  void kill_session(std::uint64_t session) override;
  void close_webview(const std::string& label, int delay_ms, bool leave) override;

 private:
  fw::App& app_;
};

// tabs_state, tab_select, tab_close, tab_cycle, tab_move, tab_rename, tab_ready, tab_title and
// strip_keys.
void wire_tab_commands(Dispatcher& dispatcher);

}  // namespace kova
