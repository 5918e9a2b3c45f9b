#pragma once
// A web view by label, a child of one window. It carries the command channel of its page.
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QUrl>
#include <QWebEngineView>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "framework/qt/window.hpp"

class QWebEnginePage;
class QWebChannel;

namespace fw {

class App;
class Bridge;
class Page;

struct WebViewOptions {
  std::string label;
  QUrl url;
  // Scripts run in the main world of the main frame at document creation, after the
  // framework's page API script.
  std::vector<std::string> init_scripts;
  QColor background = QColor(255, 255, 255);
  bool clipboard = false;
  // While this web view has the focus, every key goes to its page first: the window's
  // accelerators act only on keys the page leaves unhandled (a terminal needs Ctrl+R, Ctrl+Shift+T
  // and the like for itself).
  bool keys_to_page = false;
  // Off: a press in the page leaves the keyboard where it is (a strip of controls over other web
  // views, whose keys stay with the view that has them); the web view gets the keys only through
  // focus().
  bool focus_on_press = true;
  // Off: the page's scripts do not run (a copy of another page's document is shown).
  bool scripts = true;
  // Main-frame navigations and new-window requests; return true to allow. Absent: allow. The
  // flag tells whether the user asked for it (a clicked link, a window opened by a gesture).
  std::function<bool(const QUrl&, bool user_gesture)> on_navigation;
  std::function<bool(const QUrl&, bool user_gesture)> on_new_window;
  // The page's renderer process ended other than normally (it crashed, or was killed). Absent: the
  // page loads again. After kRendererLosses such ends within kRendererLossSpan the view gives up
  // instead: on_renderer_failed runs (absent: a plain sentence takes the page's place), and
  // standard error says so once.
  std::function<void(WebView&)> on_renderer_lost;
  std::function<void(WebView&)> on_renderer_failed;
};

// A page that comes up without the page API (the engine lost the profile's scripts for it) is
// loaded again, this many times in a row at most; standard error says so each time.
inline constexpr int kApiReloads = 2;

// A renderer that ends this often within this span is not brought back again.
inline constexpr int kRendererLosses = 3;
inline constexpr std::chrono::seconds kRendererLossSpan{60};
// What a web view whose renderer keeps ending shows, when its owner gives nothing else.
inline constexpr char kRendererFailedText[] = "This page stopped working.";

class WebView : public QObject {
  Q_OBJECT
 public:
  WebView(App& app, Window& window, const WebViewOptions& options);
  ~WebView() override;

  const std::string& label() const { return label_; }
  const std::string& window_label() const;
  Window& window() { return *window_; }
  App& app() { return app_; }
  QWebEngineView* view() const { return view_.data(); }
  QWebEnginePage* page() const;

  void navigate(const QUrl& url);
  QUrl url() const;
  // Evaluates a script in the page's main world. Build scripts with the JSON writer.
  void eval(const std::string& script);
  void set_bounds(QRect logical);
  QRect bounds() const;
  void set_visible(bool visible);
  void focus();
  void close();  // removes the web view from its window and destroys it
  // Shows a script-less copy of source's document (kept up to date, relative addresses resolved
  // against base), follows its title and close requests, and shows source itself once it holds
  // a document loaded from an address. source must be a page of this web view.
  void mirror(QWebEnginePage* source, const QUrl& base);

  // Channel bookkeeping and events (main thread).
  void send_event(const std::string& event, const std::string& payload_json);
  bool listens(const std::string& event) const { return listened_.count(event) > 0; }
  void add_listened(const std::string& event) { listened_.insert(event); }
  Bridge& bridge() { return *bridge_; }

 signals:
  void loaded(bool ok);

 private:
  friend class Page;
  void install_scripts(const WebViewOptions& options);
  void renderer_ended(Page* page, int status, int exit_code);
  void check_page_api(bool ok);
  void page_api_missing();
  void show_renderer_failed();
  App& app_;
  QPointer<Window> window_;
  std::string label_;
  QPointer<QWebEngineView> view_;
  Page* page_ = nullptr;
  QWebChannel* channel_ = nullptr;
  Bridge* bridge_ = nullptr;
  std::set<std::string> listened_;
  std::function<void(WebView&)> on_renderer_lost_;
  std::function<void(WebView&)> on_renderer_failed_;
  std::deque<std::chrono::steady_clock::time_point> renderer_losses_;
  int api_reloads_ = 0;
};

}  // namespace fw
