#include "music/flyout.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <mutex>
#include <optional>

#include "context/app_context.hpp"
#include "core/main_window.hpp"
#include "core/states.hpp"
#include "core/webviews.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "music/flyout_log.hpp"
#include "music/music_commands.hpp"
#include "music/placement.hpp"
#include "platform/folders.hpp"

namespace kova::music {

namespace {

// The flyout's tint: the window is opaque in it, since a see-through web view is not painted on
// X11.
const QColor kFlyoutTint(32, 32, 32, 255);

Guarded<double>& height_value() {
  static Guarded<double> h{kFlyoutInitialHeight};
  return h;
}

Guarded<std::optional<std::chrono::steady_clock::time_point>>& hidden_at() {
  static Guarded<std::optional<std::chrono::steady_clock::time_point>> at;
  return at;
}

// True while hide_flyout hides the window: Qt deactivates a window it hides before it counts it
// as hidden, and that is no focus loss. GUI thread only.
bool hiding_now = false;

// The work area's edge the flyout was last placed against, which its height changes keep. GUI
// thread only.
FlyoutEdge placed_edge = FlyoutEdge::Bottom;

// A monitor as Qt knows it, in physical pixels: Qt scales each screen about its own top-left
// corner, so that corner is the same in both.
Monitor monitor_of(const QScreen& screen) {
  const double s = screen.devicePixelRatio() > 0 ? screen.devicePixelRatio() : 1.0;
  const QRect g = screen.geometry();
  const QRect a = screen.availableGeometry();
  return Monitor{PixelRect{double(g.x()), double(g.y()), g.width() * s, g.height() * s},
                 PixelRect{g.x() + (a.x() - g.x()) * s, g.y() + (a.y() - g.y()) * s, a.width() * s, a.height() * s}, s};
}

double to_physical(double logical, int origin, double scale) { return origin + (logical - origin) * scale; }
int to_logical(std::int32_t physical, int origin, double scale) {
  return static_cast<int>(std::lround(origin + (physical - origin) / scale));
}

// Focus loss hides the flyout and starts the re-open guard.
class FocusLossFilter : public QObject {
 public:
  FocusLossFilter(fw::App& app, QObject* parent) : QObject(parent), app_(app) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowDeactivate) {
      auto* window = qobject_cast<QWidget*>(watched);
      if (window && window->isVisible() && !hiding_now) {
        hidden_at().set(std::chrono::steady_clock::now());
        hide_flyout(app_);
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  fw::App& app_;
};

// The window manager's close hides it: the flyout is never closed. Its page handles Escape.
fw::Window& build_flyout(fw::App& app) {
  fw::Window& window = utility_window(
      app, UtilityWindowOptions{
               .label = "music",
               .title = "kova",
               .page = "music.html",
               .dismiss = [&app] { hide_flyout(app); },
               .background = kFlyoutTint,
               .size = QSize(static_cast<int>(kFlyoutWidth), static_cast<int>(std::lround(height_value().get()))),
               .native_escape = false});
  window.installEventFilter(new FocusLossFilter(app, &window));
  return window;
}

// Places the window by the tray icon on the monitor holding its anchor, or else on the window's
// own monitor; false when no monitor is known.
bool place(fw::Window& window, QRect tray_icon) {
  const QList<QScreen*> screens = QGuiApplication::screens();
  std::vector<Monitor> monitors;
  for (QScreen* s : screens) monitors.push_back(monitor_of(*s));
  // The icon's rectangle in physical pixels, by the screen that holds it.
  PixelRect icon{double(tray_icon.x()), double(tray_icon.y()), double(tray_icon.width()), double(tray_icon.height())};
  if (QScreen* s = QGuiApplication::screenAt(tray_icon.center())) {
    const double k = s->devicePixelRatio() > 0 ? s->devicePixelRatio() : 1.0;
    const QRect g = s->geometry();
    icon = PixelRect{to_physical(tray_icon.x(), g.x(), k), to_physical(tray_icon.y(), g.y(), k), tray_icon.width() * k,
                     tray_icon.height() * k};
  }
  const Anchor anchor = tray_anchor(icon);
  QScreen* screen = nullptr;
  if (auto at = monitor_at(monitors, anchor.x, anchor.y)) {
    screen = screens[static_cast<qsizetype>(*at)];
  } else {
    screen = window.screen();
  }
  if (!screen) return false;
  const Monitor monitor = monitor_of(*screen);
  placed_edge = flyout_edge(monitor, anchor);
  const PixelPoint p = flyout_position(monitor, anchor, height_value().get());
  const QRect g = screen->geometry();
  window.move(to_logical(p.x, g.x(), monitor.scale), to_logical(p.y, g.y(), monitor.scale));
  return true;
}

void log_failure(const std::string& text) {
  append_flyout_log(platform::app_log_folder(kIdentifier), "flyout: " + text);
}

}  // namespace

double flyout_height() { return height_value().get(); }

void toggle_flyout(fw::App& app, QRect tray_icon) {
  if (auto at = hidden_at().get(); at && within_reopen_guard(std::chrono::steady_clock::now() - *at)) return;
  try {
    fw::Window* existing = app.window("music");
    if (existing && existing->is_visible_now()) {
      hide_flyout(app);
      return;
    }
    fw::Window& window = existing ? *existing : build_flyout(app);
    window.setFixedSize(static_cast<int>(kFlyoutWidth), static_cast<int>(std::lround(height_value().get())));
    place(window, tray_icon);
    window.show_and_focus();
    for (fw::WebView* view : window.webviews()) view->focus();
  } catch (const std::exception& e) {
    log_failure(e.what());
    show_main_window(app);
    return;
  }
  app.emit_to("music", "flyout:shown", true);
  app.emit_all("music:state", music_report(app));
  emit_flyout_state(app);
}

void hide_flyout(fw::App& app) {
  app.run_or_post([&app] {
    fw::Window* window = app.window("music");
    if (!window) return;
    hiding_now = true;
    window->hide();
    hiding_now = false;
    app.emit_to("music", "flyout:shown", false);
  });
}

void flyout_resize(fw::App& app, double asked) {
  fw::Window* window = app.window("music");
  std::optional<Monitor> monitor;
  if (window && window->screen()) monitor = monitor_of(*window->screen());
  const double h = flyout_height_for(asked, monitor);
  const double old = height_value().with([h](double& value) { return std::exchange(value, h); });
  if (std::abs(old - h) < 1 || !window) return;
  // The window is undecorated: its frame is its content. The edge it stands against (the panel's
  // side) stays where it is, so its tiles stay under the pointer when it hangs from the top, in
  // one change of the window's geometry: the limits let both heights through (so neither call
  // resizes the window), then the new place and size go together. The limits stay so: the
  // window's size is known only once the window manager has applied it, and narrowing them to
  // the new height now would resize the window a second time, at its old place.
  const QRect frame = window->geometry();
  const int width = static_cast<int>(kFlyoutWidth);
  const int height = static_cast<int>(h);
  const int top = placed_edge == FlyoutEdge::Top ? frame.y() : frame.y() + frame.height() - height;
  window->setMinimumSize(width, std::min(height, frame.height()));
  window->setMaximumSize(width, std::max(height, frame.height()));
  window->setGeometry(frame.x(), top, width, height);
}

}  // namespace kova::music
