/*
 * Reaches window and web view "main": the getters throw CommandError when they are missing, while
 * navigate_main and show_main_window hand their work to the app and skip it if the window is gone
 * by then.
 */
#include "core/main_window.hpp"

#include <string>

#include "core/command_error.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "framework/qt/window.hpp"

namespace kova {

void navigate_main(fw::App& app, std::string_view fragment) {
  // Copies the fragment, because the caller's string_view may be gone by the time the task runs.
  app.run_on_main([&app, fragment = std::string(fragment)] {
    if (fw::WebView* view = app.webview("main")) view->navigate(app.local_url("/setup.html" + fragment));
  });
}

fw::Window& main_webview_window(fw::App& app) {
  fw::Window* w = app.window("main");
  if (!w) throw CommandError("No window");
  return *w;
}

fw::WebView& main_webview(fw::App& app) {
  fw::WebView* v = app.webview("main");
  if (!v) throw CommandError("No window");
  return *v;
}

void show_main_window(fw::App& app) {
  app.run_or_post([&app] {
    if (fw::Window* w = app.window("main")) w->show_and_focus();
  });
}

}  // namespace kova
