#include "core/webviews.hpp"

#include <QEvent>
#include <QKeyEvent>

#include "build_config.hpp"
#include "context/app_context.hpp"
#include "core/navigation.hpp"
#include "framework/json.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "platform/opener.hpp"

namespace kova {

namespace {

// Every web view shares one gate: a page's storm of addresses can't start one opener each.
OpenerGate& opener_gate() {
  static OpenerGate gate([](const std::string& url) { platform::open_with_default_program(url); });
  return gate;
}

Opener opener(bool user_gesture) {
  return [user_gesture](const std::string& url) { opener_gate().open(url, user_gesture); };
}

std::string url_text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// Escape that reached the window (the page left it alone) dismisses the window.
class EscapeFilter : public QObject {
 public:
  EscapeFilter(std::function<void()> dismiss, bool release_too, QObject* parent)
      : QObject(parent), dismiss_(std::move(dismiss)), release_too_(release_too) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool key = event->type() == QEvent::KeyPress || (release_too_ && event->type() == QEvent::KeyRelease);
    if (key && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
      dismiss_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> dismiss_;
  bool release_too_;
};

}  // namespace

std::string page_globals_script() {
  return "window.__KOVA_DOMAIN__ = " + fw::Json(build::kPortalDomain).dump() +
         "; window.__KOVA_APP__ = { platform: " + fw::Json("linux").dump() + ", version: " + fw::Json(kVersion).dump() +
         " };";
}

fw::WebViewOptions portal_webview_builder(fw::App& app, const std::string& label, const QUrl& url) {
  fw::WebViewOptions o;
  o.label = label;
  o.url = url;
  // A web page without a background of its own is painted on white, as in any browser; the
  // setup page (web view "main" starts there) brings its own, the window's colour.
  o.background = fw::App::is_local_url(url) ? kWindowBackground : QColor(Qt::white);
  o.init_scripts = {page_globals_script()};
  o.clipboard = true;
  // Only web view "main" may go (back) to the setup page; a web tab stays on the portal.
  if (label == "main") {
    o.on_navigation = [](const QUrl& target, bool gesture) {
      return on_portal_navigation(url_text(target), opener(gesture));
    };
  } else {
    o.on_navigation = [](const QUrl& target, bool gesture) {
      return on_web_tab_navigation(url_text(target), opener(gesture));
    };
  }
  o.on_new_window = [](const QUrl& target, bool gesture) {
    return on_portal_new_window(url_text(target), opener(gesture));
  };
  // A portal page in web view "main" whose renderer keeps ending gives way to the setup page's
  // sentence; its "Try again" goes back to the page that was lost. A web tab never shows one of
  // kova's pages: it keeps the plain sentence.
  if (label == "main") {
    o.on_renderer_failed = [&app](fw::WebView& view) { view.navigate(app.local_url(kRendererFailedSetupPath)); };
  }
  return o;
}

fw::WebViewOptions local_page_webview_builder(fw::App& app, const std::string& label, const std::string& path) {
  fw::WebViewOptions o;
  o.label = label;
  o.url = app.local_url(path);
  // Qt's widget web view does not composite a page with a see-through background on X11
  // (nothing of it shows), so local pages get the main window's colour, which is what would
  // show through them anyway.
  o.background = kWindowBackground;
  o.clipboard = true;
  // A link to an address of the portal's in any scheme (a terminal's, say) stays refused, and the
  // strip says why.
  auto refused = [&app](const std::string& url) {
    if (names_portal(url)) app.emit_to("tabs", "tabs:error", fw::Json(std::string(kPortalAddressRefused) + url));
  };
  o.on_navigation = [refused](const QUrl& target, bool gesture) {
    const std::string url = url_text(target);
    const bool allowed = on_local_navigation(url, opener(gesture));
    if (!allowed) refused(url);
    return allowed;
  };
  o.on_new_window = [refused](const QUrl& target, bool gesture) {
    const std::string url = url_text(target);
    refused(url);
    return on_local_new_window(url, opener(gesture));
  };
  return o;
}

fw::Window& utility_window(fw::App& app, const UtilityWindowOptions& options) {
  if (fw::Window* existing = app.window(options.label)) return *existing;
  fw::WindowOptions o;
  o.label = options.label;
  o.title = options.title;
  if (options.size.isValid()) {
    o.width = options.size.width();
    o.height = options.size.height();
  }
  o.frameless = true;
  o.resizable = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.visible = false;
  o.transparent = false;
  o.background = options.background;
  o.bypass_window_manager = options.over_whole_screen;
  fw::Window* window = app.create_window(o);
  fw::WebViewOptions page = local_page_webview_builder(app, options.label, options.page);
  page.background = options.background;
  fw::WebView* view = window->add_webview(page, QRect(QPoint(0, 0), window->size()));
  window->on_resized([window, view] { view->set_bounds(QRect(QPoint(0, 0), window->size())); });
  window->set_close_handler([dismiss = options.dismiss] {
    dismiss();
    return false;
  });
  if (options.native_escape)
    window->installEventFilter(new EscapeFilter(options.dismiss, options.escape_release_too, window));
  return *window;
}

}  // namespace kova
