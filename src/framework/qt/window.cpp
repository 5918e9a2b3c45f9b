#include "framework/qt/window.hpp"

#include <xcb/xcb.h>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <cstdint>
#include <cstdlib>

#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"

namespace fw {

Window::Window(App& app, const WindowOptions& o) : QWidget(nullptr), app_(app), label_(o.label) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  Qt::WindowFlags flags = Qt::Window;
  if (o.frameless) flags |= Qt::FramelessWindowHint;
  if (o.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (o.skip_taskbar) flags |= Qt::Tool;
  if (o.bypass_window_manager) flags |= Qt::BypassWindowManagerHint;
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
  if (QWindow* handle = windowHandle()) {
    connect(handle, &QWindow::screenChanged, this, [this] { check_scale(); });
    // The web views cover the whole window, so the edges are watched where every mouse event of
    // the native window passes first.
    if (o.frameless && o.resizable && o.resize_border > 0) {
      resize_border_ = o.resize_border;
      handle->installEventFilter(this);
    }
  }
}

namespace {

Qt::CursorShape cursor_for(Qt::Edges edges) {
  if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) return Qt::SizeFDiagCursor;
  if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) return Qt::SizeBDiagCursor;
  if (edges & (Qt::LeftEdge | Qt::RightEdge)) return Qt::SizeHorCursor;
  return Qt::SizeVerCursor;
}

}  // namespace

Qt::Edges Window::resize_edges_at(QPointF point) const {
  Qt::Edges edges;
  if (resize_border_ <= 0 || isMaximized() || isFullScreen()) return edges;
  const double w = width();
  const double h = height();
  if (point.x() < 0 || point.y() < 0 || point.x() >= w || point.y() >= h) return edges;
  if (point.x() < resize_border_) edges |= Qt::LeftEdge;
  if (point.x() >= w - resize_border_) edges |= Qt::RightEdge;
  if (point.y() < resize_border_) edges |= Qt::TopEdge;
  if (point.y() >= h - resize_border_) edges |= Qt::BottomEdge;
  return edges;
}

// Shows the resize cursor of the edges over whatever the web view under the pointer asks for (an
// override cursor: the page sets its own on every move), and gives the page's back with none.
void Window::set_resize_cursor(Qt::Edges edges) {
  if (edges == cursor_edges_) return;
  if (!edges) {
    QGuiApplication::restoreOverrideCursor();
  } else if (!cursor_edges_) {
    QGuiApplication::setOverrideCursor(QCursor(cursor_for(edges)));
  } else {
    QGuiApplication::changeOverrideCursor(QCursor(cursor_for(edges)));
  }
  cursor_edges_ = edges;
}

bool Window::resize_filter(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseMove: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      // A drag that began inside (a selection, say) stays the page's.
      set_resize_cursor(mouse->buttons() == Qt::NoButton ? resize_edges_at(mouse->position()) : Qt::Edges());
      return false;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      const Qt::Edges edges = resize_edges_at(mouse->position());
      if (mouse->button() != Qt::LeftButton || !edges) return false;
      set_resize_cursor({});
      start_resize(edges, mouse->position());
      return true;  // the press starts the resize; the page never sees it
    }
    case QEvent::Leave:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
      set_resize_cursor({});
      return false;
    default:
      return false;
  }
}

namespace {

// _NET_WM_MOVERESIZE's direction for the edges.
std::uint32_t move_resize_direction(Qt::Edges edges) {
  if (edges == (Qt::TopEdge | Qt::LeftEdge)) return 0;
  if (edges == Qt::TopEdge) return 1;
  if (edges == (Qt::TopEdge | Qt::RightEdge)) return 2;
  if (edges == Qt::RightEdge) return 3;
  if (edges == (Qt::RightEdge | Qt::BottomEdge)) return 4;
  if (edges == Qt::BottomEdge) return 5;
  if (edges == (Qt::BottomEdge | Qt::LeftEdge)) return 6;
  return 7;  // the left edge
}

}  // namespace

// Asks the window manager to resize the window by the edges, measuring the drag from where the
// press was. Qt's own start measures it from the last pointer position Qt has read: on a busy
// machine the press is read together with the moves that followed it, and the drag would then be
// measured from where the pointer had already gone (the window would not follow). On X11 the
// request is made here, with the press's place on the screen; elsewhere Qt makes it.
void Window::start_resize(Qt::Edges edges, QPointF pressed_at) {
  QWindow* handle = windowHandle();
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) {
    handle->startSystemResize(edges);
    return;
  }
  const auto window = static_cast<xcb_window_t>(handle->winId());
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  constexpr char kMoveResize[] = "_NET_WM_MOVERESIZE";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kMoveResize - 1, kMoveResize), nullptr);
  xcb_translate_coordinates_reply_t* corner =
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
  if (!atom || !corner) {
    std::free(atom);
    std::free(corner);
    handle->startSystemResize(edges);
    return;
  }
  const double ratio = handle->devicePixelRatio();
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom->atom;
  message.data.data32[0] = static_cast<std::uint32_t>(corner->dst_x + static_cast<int>(pressed_at.x() * ratio));
  message.data.data32[1] = static_cast<std::uint32_t>(corner->dst_y + static_cast<int>(pressed_at.y() * ratio));
  message.data.data32[2] = move_resize_direction(edges);
  message.data.data32[3] = XCB_BUTTON_INDEX_1;
  message.data.data32[4] = 1;  // a normal application
  std::free(atom);
  std::free(corner);
  // The window manager takes the pointer: the press's implicit grab is let go first.
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
  if (resize_border_ > 0 && watched == windowHandle()) return resize_filter(event);
  return QWidget::eventFilter(watched, event);
}

void Window::check_scale() {
  const double scale = scale_factor();
  if (scale == last_scale_) return;
  last_scale_ = scale;
  for (auto& fn : scale_changed_) fn();
}

Window::~Window() {
  set_resize_cursor({});
  app_.forget_window(this);
}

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
