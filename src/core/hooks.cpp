/*
 * Checks that every hook of a Hooks set is filled, then stores the set once in the application's
 * managed state, where hooks() reads it back.
 */
#include "core/hooks.hpp"

#include <memory>

#include "framework/qt/app.hpp"

namespace kova {

namespace {

// What the application manages: the hooks, never changed after installing.
struct InstalledHooks {
  Hooks hooks;
};

template <class Hook>
void note_if_empty(const Hook& hook, std::vector<std::string>& out) {
  if (!hook.filled()) out.emplace_back(hook.name());
}

}  // namespace

// Names come out in the order listed here; a hook left out of this list is never checked at
// install.
std::vector<std::string> Hooks::missing() const {
  std::vector<std::string> out;
  note_if_empty(ensure_tray, out);
  note_if_empty(set_tray_icon, out);
  note_if_empty(set_tabs_scheme, out);
  note_if_empty(terminal_profiles, out);
  note_if_empty(open_terminal_tab, out);
  note_if_empty(end_terminal_session, out);
  note_if_empty(attach_download_handler, out);
  note_if_empty(start_storage_download, out);
  note_if_empty(storage_download_path, out);
  note_if_empty(end_storage_download, out);
  note_if_empty(emit_flyout_state, out);
  note_if_empty(hide_flyout, out);
  note_if_empty(close_picker, out);
  return out;
}

void install_hooks(fw::App& app, Hooks hooks) {
  const std::vector<std::string> empty = hooks.missing();
  if (!empty.empty()) {
    std::string names;
    // Joins the names with ", ": missing hide_flyout and close_picker gives "hooks left empty:
    // hide_flyout, close_picker".
    for (const std::string& name : empty) names += (names.empty() ? "" : ", ") + name;
    throw std::logic_error("hooks left empty: " + names);
  }
  // A second install is refused before manage is reached, so hooks() keeps returning the first
  // set.
  if (app.try_state<InstalledHooks>()) throw std::logic_error("hooks installed twice");
  app.manage(std::make_shared<InstalledHooks>(InstalledHooks{std::move(hooks)}));
}

const Hooks& hooks(const fw::App& app) { return app.state<InstalledHooks>().hooks; }

}  // namespace kova
