#pragma once
// A top-level window by label, holding child web views placed in logical pixels.
#include <QColor>
#include <QImage>
#include <QRect>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace fw {

class App;
class WebView;
struct WebViewOptions;

struct WindowOptions {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool frameless = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool visible = true;
  bool resizable = true;
  // A frameless, resizable window without the system's frame: the outermost pixels of each edge
  // (and the corners where two meet) start the window manager's resize, with the matching cursor.
  // 0: none.
  int resize_border = 0;
  // A window the window manager leaves alone (on X11 an override-redirect window): placed and
  // sized exactly as asked, over the others, given the keys by the program itself; no panel or
  // dock moves or shrinks it.
  bool bypass_window_manager = false;
  QColor background = QColor(255, 255, 255);
  QImage icon;  // empty: the application's default icon
};

class Window : public QWidget {
  Q_OBJECT
 public:
  Window(App& app, const WindowOptions& options);
  ~Window() override;

  const std::string& label() const { return label_; }
  App& app() { return app_; }

  // Adds a child web view at a logical position and size.
  WebView* add_webview(const WebViewOptions& options, QRect logical);
  std::vector<WebView*> webviews() const;

  // A close request (the window manager, Alt+F4 or a page) asks the handler first; a handler
  // that returns false keeps the window. Without a handler the window closes and is destroyed.
  void set_close_handler(std::function<bool()> handler) { close_handler_ = std::move(handler); }
  void on_resized(std::function<void()> fn) { resized_.push_back(std::move(fn)); }
  void on_scale_changed(std::function<void()> fn) { scale_changed_.push_back(std::move(fn)); }

  void request_close();
  void minimize();
  void unminimize();
  void toggle_maximize();
  bool is_maximized() const;
  bool is_visible_now() const;
  void show_and_focus();
  void start_dragging();
  // The edges a point (logical, inside the window) is a resize handle of: none while maximized,
  // full screen or without a resize border.
  Qt::Edges resize_edges_at(QPointF point) const;
  double scale_factor() const;
  QSize inner_size_logical() const { return size(); }
  void set_window_icon(const QImage& image);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void notify_resized();
  void check_scale();
  bool resize_filter(QEvent* event);
  void start_resize(Qt::Edges edges, QPointF pressed_at);
  void set_resize_cursor(Qt::Edges edges);
  App& app_;
  std::string label_;
  std::function<bool()> close_handler_;
  std::vector<std::function<void()>> resized_;
  std::vector<std::function<void()>> scale_changed_;
  double last_scale_ = 1.0;
  bool closing_ = false;
  int resize_border_ = 0;
  Qt::Edges cursor_edges_;  // the edges whose cursor is shown as the override cursor, none else
};

}  // namespace fw
