/*
 * Applies compute_layout to the real web views of window "main" and drives page full screen. Every
 * placing or focusing step goes through run_or_post or run_on_main to reach the GUI thread, where
 * layout_now reads the registry under its lock. A page's full-screen request flips the shared
 * flag. Only on a change does it switch the window state and relayout, which hides or shows the
 * strip.
 */
#include "tabs/tab_placement.hpp"

#include <QTimer>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>

#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "tabs/tab_operations.hpp"
#include "tabs/tab_registry.hpp"

namespace kova {

namespace {

// On the GUI thread: reads the window, then places under the registry lock.
void layout_now(fw::App& app) {
  fw::Window* window = app.window("main");
  if (!window) return;
  LayoutInput in;
  in.scale = window->scale_factor();
  // The size is taken in physical pixels; compute_layout divides by scale again, so the placements
  // come out in logical pixels.
  in.width_px = window->width() * in.scale;
  in.height_px = window->height() * in.scale;
  in.fullscreen = page_fullscreen().load();
  in.strip_exists = app.webview("tabs") != nullptr;
  auto& registry = tab_registry();
  std::lock_guard lock(registry.mutex);
  in.active = registry.active;
  for (const auto& tab : registry.tabs) {
    fw::WebView* view = app.webview(tab.label);
    // Only tabs whose web view exists and sits in window "main" are placed.
    if (view && &view->window() == window) in.tabs.emplace_back(tab.label, tab.ready);
  }
  for (const Placement& p : compute_layout(in)) {
    fw::WebView* view = app.webview(p.label);
    if (!view) continue;
    view->set_bounds(QRect(qRound(p.x), qRound(p.y), qRound(p.width), qRound(p.height)));
    view->set_visible(p.visible);
    // Shown tabs other than the strip and "main" are raised above "main". The strip is raised last
    // so it stays on top.
    if (p.label != "tabs" && p.label != "main" && p.x == 0) view->view()->raise();
  }
  if (fw::WebView* strip = app.webview("tabs")) strip->view()->raise();
}

void apply_page_fullscreen(fw::App& app, bool value) {
  if (fw::Window* window = app.window("main")) {
    const Qt::WindowStates state = window->windowState();
    // Only the full-screen bit changes; other window states are kept.
    window->setWindowState(value ? (state | Qt::WindowFullScreen) : (state & ~Qt::WindowFullScreen));
  }
  layout_now(app);
}

}  // namespace

void layout_tabs(fw::App& app) {
  app.run_or_post([&app] { layout_now(app); });
}

void layout_and_focus(fw::App& app, std::string label) {
  app.run_or_post([&app, label = std::move(label)] {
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
      // The label is looked up when the timer fires, so a view that is already gone is skipped.
      if (fw::WebView* view = app.webview(label)) view->close();
    });
  });
}

void attach_fullscreen_handler(fw::App& app, fw::WebView& view) {
  QWebEnginePage* page = view.page();
  if (!page) return;
  QObject::connect(page, &QWebEnginePage::fullScreenRequested, page, [&app](QWebEngineFullScreenRequest request) {
    request.accept();
    set_page_fullscreen(app, request.toggleOn());
  });
}

void set_page_fullscreen(fw::App& app, bool value) {
  if (!exchange_page_fullscreen(value)) return;
  app.run_on_main([&app, value] { apply_page_fullscreen(app, value); });
}

}  // namespace kova
