/*
 * Turns menus described as data into QMenus whose actions either report their ids through
 * App::deliver_menu_event or end the loop with App::exit. build_menu creates the top menu and
 * add_entries fills it recursively, giving each menu and submenu the desktop colours.
 * set_window_menu keeps an unseen menu under a fixed object name and adds its actions that have
 * shortcuts to the window itself. popup_menu shows a menu at the pointer that deletes itself once
 * closed.
 */
#include "framework/qt/menu.hpp"

#include <QAction>
#include <QCursor>
#include <QMenu>

#include "framework/qt/app.hpp"
#include "framework/qt/detail/palette.hpp"
#include "framework/qt/window.hpp"

namespace fw {

namespace {

// "Save & Quit" becomes "Save && Quit", which Qt displays as "Save & Quit".
QString plain_text(const std::string& text) {
  // A typed "&" stays an ampersand: Qt would take it for a mnemonic.
  return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void add_entries(App& app, QMenu* menu, const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      QAction* action = menu->addAction(plain_text(item->text));
      if (!item->accelerator.empty())
        action->setShortcut(QKeySequence(QString::fromStdString(qt_key_sequence(item->accelerator))));
      // The id is copied into the lambda; the app is the connection's context, so the connection
      // ends when the app is destroyed.
      QObject::connect(action, &QAction::triggered, &app, [&app, id = item->id] { app.deliver_menu_event(id); });
    } else if (std::holds_alternative<MenuSeparator>(entry)) {
      menu->addSeparator();
    } else if (const auto* quit = std::get_if<MenuQuit>(&entry)) {
      QAction* action = menu->addAction(plain_text(quit->text));
      // QuitRole lets platforms that have an application menu move this item there.
      action->setMenuRole(QAction::QuitRole);
      QObject::connect(action, &QAction::triggered, &app, [&app] { app.exit(0); });
    } else if (const auto* sub = std::get_if<Submenu>(&entry)) {
      QMenu* child = menu->addMenu(plain_text(sub->text));
      follow_desktop_scheme(app.config(), *child);  // a menu's palette does not pass to its submenus
      add_entries(app, child, sub->entries);
    }
  }
}

// Walks submenus depth first and collects only leaf actions that carry a shortcut; the actions
// standing for submenus are not collected.
void collect_shortcut_actions(QMenu* menu, QList<QAction*>& out) {
  for (QAction* a : menu->actions()) {
    if (a->menu()) {
      collect_shortcut_actions(a->menu(), out);
    } else if (!a->shortcut().isEmpty()) {
      out.push_back(a);
    }
  }
}

}  // namespace

std::string qt_key_sequence(const std::string& accelerator) {
  std::string out;
  std::size_t start = 0;
  // Using <= takes the part after the last '+', or the whole string when there is none:
  // "CmdOrCtrl+Shift+T" splits into "CmdOrCtrl", "Shift", "T" and comes out as "Ctrl+Shift+T"; an
  // empty accelerator gives an empty string.
  while (start <= accelerator.size()) {
    const std::size_t plus = std::min(accelerator.find('+', start), accelerator.size());
    std::string part = accelerator.substr(start, plus - start);
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Control") part = "Ctrl";
    if (!out.empty()) out += '+';
    out += part;
    start = plus + 1;
  }
  return out;
}

QMenu* build_menu(App& app, const std::vector<MenuEntry>& entries, QWidget* parent) {
  auto* menu = new QMenu(parent);
  follow_desktop_scheme(app.config(), *menu);
  add_entries(app, menu, entries);
  return menu;
}

void set_window_menu(App& app, Window& window, const std::vector<MenuEntry>& entries) {
  // The previous window menu is found by its object name among the window's direct children, and
  // its actions are taken off the window before it is deleted.
  if (auto* old = window.findChild<QMenu*>(QStringLiteral("fw-window-menu"), Qt::FindDirectChildrenOnly)) {
    for (QAction* a : old->actions()) window.removeAction(a);
    delete old;
  }
  QMenu* menu = build_menu(app, entries, &window);
  menu->setObjectName(QStringLiteral("fw-window-menu"));
  QList<QAction*> actions;
  collect_shortcut_actions(menu, actions);
  for (QAction* a : actions) {
    // The menu is never shown, so adding its actions to the window is what makes their keys work;
    // WindowShortcut makes them act wherever the focus is inside the window.
    a->setShortcutContext(Qt::WindowShortcut);
    window.addAction(a);
  }
}

void popup_menu(App& app, Window& window, const std::vector<MenuEntry>& entries) {
  QMenu* menu = build_menu(app, entries, &window);
  // Deleted once it closes; popup returns without waiting for a choice.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(QCursor::pos());
}

}  // namespace fw
