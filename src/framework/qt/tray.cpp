/*
 * Puts an icon in the system tray with a tooltip, a menu from build_menu, and a left-click
 * callback that receives the icon's screen rectangle. The Tray is a child of the App and owns both
 * the icon and the parentless menu, deleting the icon before the menu.
 */
#include "framework/qt/tray.hpp"

#include <QCursor>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <stdexcept>

#include "framework/qt/app.hpp"

namespace fw {

Tray::Tray(App& app, const TrayOptions& options) : QObject(&app), id_(options.id) {
  // Checked first, so no menu or icon exists when this throws.
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    throw std::runtime_error("This desktop has no system tray, so kova shows no tray icon.");
  menu_ = build_menu(app, options.menu, nullptr);
  icon_ = new QSystemTrayIcon(this);
  icon_->setToolTip(QString::fromStdString(options.tooltip));
  icon_->setContextMenu(menu_);
  if (!options.icon.isNull()) icon_->setIcon(QIcon(QPixmap::fromImage(options.icon)));
  // The callback is copied into the lambda, so it outlives options.
  auto on_left_click = options.on_left_click;
  connect(icon_, &QSystemTrayIcon::activated, this, [this, on_left_click](QSystemTrayIcon::ActivationReason why) {
    // Only Trigger, the plain click, reaches the callback; other activation reasons are ignored
    // here.
    if (why != QSystemTrayIcon::Trigger || !on_left_click) return;
    QRect rect = icon_->geometry();
    // When the tray host gives no usable geometry, a 1×1 rectangle at the pointer is reported
    // instead.
    if (!rect.isValid() || rect.isEmpty()) rect = QRect(QCursor::pos(), QSize(1, 1));
    on_left_click(rect);
  });
  icon_->show();
}

Tray::~Tray() {
  // The icon first: it refers to its menu until it is gone.
  delete icon_;
  // The menu was built without a parent, so nothing else deletes it.
  delete menu_;
}

void Tray::set_icon(const QImage& image) { icon_->setIcon(QIcon(QPixmap::fromImage(image))); }

}  // namespace fw
