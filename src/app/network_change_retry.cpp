#include "app/network_change_retry.hpp"

#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/navigation.hpp"
#include "core/states.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"

namespace kova {

namespace {

// The engine's net::ERR_NETWORK_CHANGED.
constexpr int kNetworkChanged = -21;
// Loads made again after one such failure, the first after kFirstPause, each later one after
// twice the pause before it: a network that settles within about 2 s is ridden out.
constexpr int kTries = 3;
constexpr std::chrono::milliseconds kFirstPause{300};

bool tunnel_up(fw::App& app) {
  AppState* state = app.try_state<AppState>();
  return state &&
         state->tunnel.with([](std::optional<platform::ChildProcess>& slot) { return slot && slot->running(); });
}

struct Reloads {
  int tries = 0;            // made again since the last load that was not one of them
  bool ours = false;        // the next load to start is one made here
  std::uint64_t loads = 0;  // loads started, error pages aside
};

}  // namespace

void reload_portal_after_network_change(fw::App& app, fw::WebView& view) {
  auto reloads = std::make_shared<Reloads>();
  fw::WebView* v = &view;
  QObject::connect(view.page(), &QWebEnginePage::loadingChanged, &view,
                   [&app, v, reloads](const QWebEngineLoadingInfo& info) {
                     // A failed load reports the error page it shows (isErrorPage); an error page's
                     // own start is not a load of the view's.
                     switch (info.status()) {
                       case QWebEngineLoadingInfo::LoadStartedStatus:
                         if (info.isErrorPage()) return;
                         ++reloads->loads;
                         if (!reloads->ours) reloads->tries = 0;
                         reloads->ours = false;
                         return;
                       case QWebEngineLoadingInfo::LoadFailedStatus:
                         break;
                       default:
                         return;
                     }
                     const QUrl url = info.url();
                     if (info.errorCode() != kNetworkChanged || reloads->tries >= kTries ||
                         !is_portal_url(url.toString().toStdString()) || !tunnel_up(app))
                       return;
                     const std::uint64_t loads = reloads->loads;
                     QTimer::singleShot(kFirstPause * (1 << reloads->tries++), v, [&app, v, reloads, url, loads] {
                       // Another load came meanwhile (the setup page, the user's), or the tunnel went.
                       if (reloads->loads != loads || !tunnel_up(app)) return;
                       reloads->ours = true;
                       v->navigate(url);
                     });
                   });
}

}  // namespace kova
