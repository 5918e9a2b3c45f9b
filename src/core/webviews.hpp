#pragma once
// How the program's web views are built: portal pages (with the page globals and the portal's
// navigation rules) and the program's own local pages.
#include <QColor>
#include <QUrl>
#include <string>

#include "framework/qt/webview.hpp"

namespace fw {
class App;
}

namespace kova {

// The colour of window "main", which local pages are painted on.
inline const QColor kWindowBackground(7, 8, 12, 255);

// The script that gives portal web views their page globals, __KOVA_DOMAIN__ and __KOVA_APP__.
std::string page_globals_script();

// A web view for a portal page (or the setup page) at that URL.
fw::WebViewOptions portal_webview_builder(fw::App& app, const std::string& label, const QUrl& url);

// A web view for one of the program's own pages (path relative to the local origin, with its
// query): the window's colour, clipboard on, the local navigation and new-window handlers.
fw::WebViewOptions local_page_webview_builder(fw::App& app, const std::string& label, const std::string& path);

}  // namespace kova
