#pragma once
// The tray icon: a tooltip, an icon, a menu whose items reach the application's menu listeners,
// and the left click reported with the icon's place on the screen.
#include <QImage>
#include <QObject>
#include <QRect>
#include <functional>
#include <string>
#include <vector>

#include "framework/qt/menu.hpp"

class QSystemTrayIcon;
class QMenu;

namespace fw {

class App;

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  QImage icon;
  // Called for a click of the left button, with the icon's rectangle on the screen (or a small
  // rectangle at the pointer when the tray host does not tell where the icon is).
  std::function<void(QRect)> on_left_click;
};

class Tray : public QObject {
  Q_OBJECT
 public:
  // Throws std::runtime_error when no tray host runs.
  Tray(App& app, const TrayOptions& options);
  ~Tray() override;
  const std::string& id() const { return id_; }
  void set_icon(const QImage& image);

 private:
  std::string id_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
};

}  // namespace fw
