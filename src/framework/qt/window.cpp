#include "framework/qt/window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"

namespace fw {

Window::Window(App& app, const WindowOptions& o) : QWidget(nullptr), app_(app), label_(o.label) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  Qt::WindowFlags flags = Qt::Window;
  if (o.frameless) flags |= Qt::FramelessWindowHint;
  if (o.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (o.skip_taskbar) flags |= Qt::Tool;
  setWindowFlags(flags);
  if (o.transparent) {
    setAttribute(Qt::WA_TranslucentBackground);
  } else {
    QPalette p = palette();
    p.setColor(QPalette::Window, o.background);
    setPalette(p);
    setAutoFillBackground(true);
  }
  setWindowTitle(QString::fromStdString(o.title));
  setObjectName(QString::fromStdString(o.label));
  if (o.min_width > 0 || o.min_height > 0) setMinimumSize(o.min_width, o.min_height);
  resize(o.width, o.height);
  if (!o.resizable) setFixedSize(o.width, o.height);
  if (!o.icon.isNull()) {
    set_window_icon(o.icon);
  } else if (!app.config().default_icon.isNull()) {
    set_window_icon(app.config().default_icon);
  }
  if (o.visible) {
    if (o.maximized) {
      showMaximized();
    } else {
      show();
    }
  } else if (o.maximized) {
    setWindowState(Qt::WindowMaximized);
  }
  last_scale_ = scale_factor();
  winId();  // the native window exists from here on, so its screen can be followed
  if (QWindow* handle = windowHandle()) connect(handle, &QWindow::screenChanged, this, [this] { check_scale(); });
}

void Window::check_scale() {
  const double scale = scale_factor();
  if (scale == last_scale_) return;
  last_scale_ = scale;
  for (auto& fn : scale_changed_) fn();
}

Window::~Window() { app_.forget_window(this); }

WebView* Window::add_webview(const WebViewOptions& options, QRect logical) {
  auto* view = new WebView(app_, *this, options);
  view->set_bounds(logical);
  return view;
}

std::vector<WebView*> Window::webviews() const {
  std::vector<WebView*> out;
  for (QObject* child : children())
    if (auto* v = qobject_cast<WebView*>(child)) out.push_back(v);
  return out;
}

void Window::request_close() { close(); }

void Window::closeEvent(QCloseEvent* event) {
  if (close_handler_ && !close_handler_()) {
    event->ignore();
    return;
  }
  event->accept();
  if (!closing_) {
    closing_ = true;
    deleteLater();
  }
}

void Window::minimize() { showMinimized(); }

void Window::unminimize() {
  if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
}

void Window::toggle_maximize() {
  if (isMaximized()) {
    showNormal();
  } else {
    showMaximized();
  }
}

bool Window::is_maximized() const { return isMaximized(); }
bool Window::is_visible_now() const { return isVisible(); }

void Window::show_and_focus() {
  show();
  unminimize();
  raise();
  activateWindow();
}

void Window::start_dragging() {
  if (QWindow* w = windowHandle()) w->startSystemMove();
}

double Window::scale_factor() const { return devicePixelRatioF(); }

void Window::set_window_icon(const QImage& image) { setWindowIcon(QIcon(QPixmap::fromImage(image))); }

void Window::notify_resized() {
  for (auto& fn : resized_) fn();
  const QSize s = size();
  app_.emit_to(label_, "fw://resize", Json{{"width", s.width()}, {"height", s.height()}});
}

void Window::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  notify_resized();
}

void Window::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) notify_resized();
}

bool Window::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::ScreenChangeInternal) check_scale();
  return handled;
}

}  // namespace fw
