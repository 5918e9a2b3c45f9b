#include "tabs/tab_menu_commands.hpp"

#include <memory>
#include <variant>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/menu.hpp"
#include "framework/qt/window.hpp"
#include "tabs/tab_commands.hpp"
#include "tabs/tab_menus.hpp"
#include "tabs/tab_registry.hpp"

namespace kova {

namespace {

std::vector<fw::MenuEntry> to_menu_entries(const std::vector<MenuLine>& lines) {
  std::vector<fw::MenuEntry> entries;
  entries.reserve(lines.size());
  for (const MenuLine& line : lines) {
    if (line.kind == MenuLine::Kind::Separator) {
      entries.emplace_back(fw::MenuSeparator{});
    } else {
      entries.emplace_back(fw::MenuItem{line.id, line.text, line.accelerator});
    }
  }
  return entries;
}

// Closes the tabs one after the other on a runtime worker; the list is fixed now, so tabs opened
// later are left alone.
void start_close_tabs(fw::App& app, std::vector<std::string> labels) {
  app.runtime().spawn([&app, labels = std::move(labels)] {
    for (const std::string& label : labels) close_tab(app, label);
  });
}

// Pops the menu up at the pointer in the window of the calling web view, on the GUI thread, and
// answers null there; "No window" when that window is gone.
void popup_for_caller(fw::App& app, fw::Invoke& invoke, std::vector<MenuLine> lines) {
  auto responder = invoke.responder;
  const bool queued = app.run_on_main([&app, window_label = invoke.site.window, responder, lines = std::move(lines)] {
    fw::Window* window = app.window(window_label);
    if (!window) {
      responder->reject("No window");
      return;
    }
    fw::popup_menu(app, *window, to_menu_entries(lines));
    responder->resolve(nullptr);
  });
  if (!queued) throw CommandError("kova is shutting down.");
}

}  // namespace

bool on_tab_menu_event(fw::App& app, const std::string& id) {
  const TabMenuAction action = parse_tab_menu_id(id);
  switch (action.kind) {
    case TabMenuAction::Kind::Rename:
      app.emit_to("tabs", "tabs:rename", action.target);
      return true;
    case TabMenuAction::Kind::CloseOthers:
      start_close_tabs(app, labels_to_close_others(tab_registry(), action.target));
      return true;
    case TabMenuAction::Kind::Close:
      start_close_tabs(app, {action.target});
      return true;
    case TabMenuAction::Kind::NewTab:
      hooks(app).open_terminal_tab(app, action.target);
      return true;
    case TabMenuAction::Kind::None:
      break;
  }
  return false;
}

fw::Submenu new_terminal_menu(fw::App& app) {
  return fw::Submenu{"New terminal", to_menu_entries(profile_menu_lines(hooks(app).terminal_profiles()))};
}

void wire_tab_menu_commands(Dispatcher& dispatcher) {
  dispatcher.wire("tab_menu", [](fw::App& app, fw::Invoke& invoke) {
    const auto label = fw::arg<std::string>(invoke, "id");
    popup_for_caller(app, invoke, tab_menu_lines(label));
  });
  dispatcher.wire("tabs_menu", [](fw::App& app, fw::Invoke& invoke) {
    popup_for_caller(app, invoke, profile_menu_lines(hooks(app).terminal_profiles()));
  });
}

}  // namespace kova
