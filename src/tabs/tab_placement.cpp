#include "tabs.hpp"

#include <QTimer>

#include "framework/qt/app.hpp"
#include "framework/qt/window.hpp"
#include "navigation.hpp"
#include "platform/opener.hpp"
#include "tab_registry.hpp"

namespace kova {

namespace {

void open_externally(const std::string& url) { platform::open_with_default_program(url); }

// On the GUI thread: reads the window, then places under the registry lock.
void layout_now(fw::App& app) {
  fw::Window* window = app.window("main");
  if (!window) return;
  LayoutInput in;
  in.scale = window->scale_factor();
  in.width_px = window->width() * in.scale;
  in.height_px = window->height() * in.scale;
  in.fullscreen = page_fullscreen().load();
  in.strip_exists = app.webview("tabs") != nullptr;
  auto& registry = tab_registry();
  std::lock_guard lock(registry.mutex);
  in.active = registry.active;
  for (const auto& tab : registry.tabs) {
    fw::WebView* view = app.webview(tab.label);
    if (view && &view->window() == window) in.tabs.emplace_back(tab.label, tab.ready);
  }
  for (const Placement& p : compute_layout(in)) {
    fw::WebView* view = app.webview(p.label);
    if (!view) continue;
    view->set_bounds(QRect(qRound(p.x), qRound(p.y), qRound(p.width), qRound(p.height)));
    view->set_visible(p.visible);
    if (p.label != "tabs" && p.label != "main" && p.x == 0) view->view()->raise();
  }
  if (fw::WebView* strip = app.webview("tabs")) strip->view()->raise();
}

void on_gui_thread(fw::App& app, std::function<void()> fn) {
  if (app.on_main_thread()) {
    fn();
  } else {
    app.run_on_main(std::move(fn));
  }
}

}  // namespace

void layout_tabs(fw::App& app) {
  on_gui_thread(app, [&app] { layout_now(app); });
}

void layout_and_focus(fw::App& app, std::string label) {
  on_gui_thread(app, [&app, label = std::move(label)] {
    layout_now(app);
    if (fw::WebView* view = app.webview(label)) view->focus();
  });
}

void focus_main_later(fw::App& app) {
  app.run_on_main([&app] { QTimer::singleShot(60, &app, [&app] { layout_and_focus(app, "main"); }); });
}

void close_webview_later(fw::App& app, std::string label, int delay_ms) {
  app.run_on_main([&app, label = std::move(label), delay_ms] {
    QTimer::singleShot(delay_ms, &app, [&app, label] {
      if (fw::WebView* view = app.webview(label)) view->close();
    });
  });
}

fw::WebViewOptions local_page_webview_builder(fw::App& app, const std::string& label, const std::string& path) {
  fw::WebViewOptions o;
  o.label = label;
  o.url = app.local_url(path);
  // Qt's widget web view does not composite a page with a see-through background on X11
  // (nothing of it shows), so local pages get the main window's colour, which is what would
  // show through them anyway.
  o.background = QColor(7, 8, 12, 255);
  o.clipboard = true;
  o.on_navigation = [](const QUrl& url) {
    return on_local_navigation(url.toString(QUrl::FullyEncoded).toStdString(), open_externally);
  };
  o.on_new_window = [](const QUrl& url) {
    return on_local_new_window(url.toString(QUrl::FullyEncoded).toStdString(), open_externally);
  };
  return o;
}

}  // namespace kova
