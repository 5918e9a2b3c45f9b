#pragma once
// How the program's web views are built: portal pages (with the page globals and the portal's
// navigation rules) and the program's own local pages.
#include <QColor>
#include <QSize>
#include <QUrl>
#include <functional>
#include <string>

#include "framework/qt/webview.hpp"

namespace fw {
class App;
class Window;
}  // namespace fw

namespace kova {

// The colour of window "main", which local pages are painted on.
inline const QColor kWindowBackground(7, 8, 12, 255);

// The script that gives portal web views their page globals, __KOVA_DOMAIN__ and __KOVA_APP__.
std::string page_globals_script();

// The setup page as it stands in for a portal page whose renderer kept ending.
inline constexpr char kRendererFailedSetupPath[] = "/setup.html#stopped";

// A web view for a portal page (or the setup page) at that URL. Web view "main" may navigate to
// the setup page; any other (a web tab) to the portal only.
fw::WebViewOptions portal_webview_builder(fw::App& app, const std::string& label, const QUrl& url);

// A web view for one of the program's own pages (path relative to the local origin, with its
// query): the window's colour, clipboard on, the local navigation and new-window handlers.
fw::WebViewOptions local_page_webview_builder(fw::App& app, const std::string& label, const std::string& path);

// A utility window for one of the program's pages (the screenshot editor and the colour picker
// over the whole screen, the media flyout), built on first use and afterwards only hidden:
// undecorated, on top, out of the taskbar, opaque in its background colour, hidden until shown,
// its page filling it. The window manager's close calls dismiss instead of closing it, and so
// does a native Escape when asked for (a key press, or also a release, that the page left
// unhandled, so also when the page failed to load). GUI thread.
struct UtilityWindowOptions {
  std::string label;
  std::string title;
  std::string page;  // path of the local page
  std::function<void()> dismiss;
  QColor background = QColor(0, 0, 0);
  QSize size{};  // the first size, logical pixels; the framework's when not valid
  bool native_escape = true;
  bool escape_release_too = false;
  // Over the whole screen from its first showing: the window manager neither moves nor shrinks
  // it (the panels and docks that reserve a screen edge included).
  bool over_whole_screen = false;
};
fw::Window& utility_window(fw::App& app, const UtilityWindowOptions& options);

}  // namespace kova
