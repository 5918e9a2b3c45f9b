/*
 * Opens portal pages as extra web tabs of window "main", selects tabs by their page's address, and
 * follows the history of web view "main". open_web_tab has build_web_tab run on the GUI thread
 * through call_and_wait, where the view is made parked off screen and the tab appended to the
 * shared tab registry; only then is the tab selected. Web views are read on the GUI thread, and
 * the registry under its own mutex. wire_web_tab_commands connects the commands that lead to these
 * paths.
 */
#include "tabs/web_tabs.hpp"

#include <QAction>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <algorithm>
#include <map>
#include <mutex>

#include "build_config.hpp"
#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "core/webviews.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"
#include "tabs/tab_commands.hpp"
#include "tabs/tab_operations.hpp"
#include "tabs/tab_placement.hpp"
#include "tabs/tab_registry.hpp"

namespace kova {

namespace {

QUrl portal_page_url(const std::string& path) {
  // The path is appended as it stands right after the domain, so it has to start with "/" to stay
  // out of the host name; strict parsing makes a malformed result throw with the parser's own
  // text.
  const QUrl url(QString::fromStdString("https://" + std::string(build::kPortalDomain) + path), QUrl::StrictMode);
  if (!url.isValid()) throw CommandError(url.errorString().toStdString());
  return url;
}

// Where a new web tab waits: one hundred pixels beyond the window's left edge, below the strip
// (or at the top while a page is full screen).
QRect parked_rect(const QSize& logical) {
  const int w = logical.width();
  const int h = logical.height();
  if (page_fullscreen().load()) return QRect(-(100 + w), 0, w, h);
  // Example: a logical size of 1280 by 800 gives x = -1380, so the right edge sits at -100; the
  // height is clamped at zero when the window is shorter than the strip.
  return QRect(-(100 + w), kStripHeight, w, std::max(h - kStripHeight, 0));
}

void mark_tab_ready_on_load(fw::App& app, fw::WebView& view) {
  const std::string label = view.label();
  // The label is copied into the handler and the view is the connection's context, so the handler
  // lives as long as the view; every load signal marks the tab ready, whatever its success flag.
  QObject::connect(&view, &fw::WebView::loaded, &view, [&app, label](bool) {
    AppTabSink sink(app);
    mark_ready(tab_registry(), sink, label);
  });
}

// On the GUI thread: builds the web view, adds it parked, and appends the tab. Answers the label.
std::string build_web_tab(fw::App& app, const std::string& path, const std::string& title) {
  fw::Window* window = app.window("main");
  if (!window) throw CommandError("No window");
  const QUrl url = portal_page_url(path);
  const std::string label = take_tab_label(tab_registry(), "app-");
  if (window->scale_factor() <= 0) throw CommandError("No window size");
  fw::WebView* view = nullptr;
  try {
    view = window->add_webview(portal_webview_builder(app, label, url), parked_rect(window->inner_size_logical()));
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  mark_tab_ready_on_load(app, *view);
  hooks(app).attach_download_handler(app, *view);
  attach_fullscreen_handler(app, *view);
  append_web_tab(tab_registry(), label, title);
  return label;
}

// The current path of each web tab that has a web view whose address can be read.
std::map<std::string, std::string> web_tab_paths(fw::App& app) {
  // Labels come from the registry on the calling thread; the views are then looked up on the GUI
  // thread, and a label whose view is gone is left out.
  const std::vector<std::string> labels = web_tab_labels(tab_registry());
  return app.call_and_wait([&app, labels] {
    std::map<std::string, std::string> paths;
    for (const std::string& label : labels) {
      fw::WebView* view = app.webview(label);
      if (!view) continue;
      const QUrl url = view->url();
      if (url.isValid()) paths[label] = url.path(QUrl::FullyEncoded).toStdString();
    }
    return paths;
  });
}

void go_in_history(fw::App& app, bool forward) {
  std::string active;
  {
    auto& registry = tab_registry();
    // The active label is copied under the registry lock, and the lock is let go before select_tab
    // runs.
    std::lock_guard lock(registry.mutex);
    active = registry.active;
  }
  if (active != "main") select_tab(app, "main");
  app.call_and_wait([&app, forward] {
    fw::WebView* view = app.webview("main");
    if (!view) throw CommandError("No window");
    view->eval(forward ? "history.forward()" : "history.back()");
  });
}

}  // namespace

std::string open_web_tab(fw::App& app, const std::string& path, const std::string& title) {
  const std::string label = app.call_and_wait([&] { return build_web_tab(app, path, title); });
  select_tab(app, label);
  return label;
}

bool select_tab_by_url(fw::App& app, const std::string& path) {
  const std::map<std::string, std::string> paths = web_tab_paths(app);
  AppTabSink sink(app);
  return select_tab_by_path(tab_registry(), sink, path, [&paths](const std::string& label) {
    auto it = paths.find(label);
    return it == paths.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

void attach_history_handler(fw::App& app, fw::WebView& view) {
  QWebEnginePage* page = view.page();
  if (!page) return;
  auto check = [&app, page] {
    QWebEngineHistory* history = page->history();
    // Any of the four signals below reruns this check, and the change event goes out only when
    // store returns true; app is held by reference, so it must outlive the page.
    if (history_flags().store(history->canGoBack(), history->canGoForward())) emit_tabs_changed(app);
  };
  // The engine has no signal of its own for history changes: its back and forward actions follow
  // the history, and a same-document navigation changes the address.
  QObject::connect(page->action(QWebEnginePage::Back), &QAction::changed, page, check);
  QObject::connect(page->action(QWebEnginePage::Forward), &QAction::changed, page, check);
  QObject::connect(page, &QWebEnginePage::urlChanged, page, check);
  QObject::connect(page, &QWebEnginePage::loadFinished, page, check);
}

void wire_web_tab_commands(Dispatcher& dispatcher) {
  dispatcher.wire("tab_open", [](fw::App& app, fw::Invoke& invoke) {
    const auto path = fw::arg<std::string>(invoke, "path");
    const auto title = fw::arg<std::string>(invoke, "title");
    // The path is checked before any view is made, and the title shown comes from
    // web_tab_display_title.
    if (!is_kova_page_path(path)) throw CommandError("Not a kova page.");
    invoke.responder->resolve(open_web_tab(app, path, web_tab_display_title(path, title)));
  });
  dispatcher.wire("app_tab_title", [](fw::App& app, fw::Invoke& invoke) {
    const auto title = fw::arg<std::string>(invoke, "title");
    AppTabSink sink(app);
    web_tab_title(tab_registry(), sink, invoke.site.webview, title);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("tab_history", [](fw::App& app, fw::Invoke& invoke) {
    go_in_history(app, fw::arg<bool>(invoke, "forward"));
    invoke.responder->resolve(nullptr);
  });
}

}  // namespace kova
