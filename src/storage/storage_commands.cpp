/*
 * Carries out the portal page's storage commands and ties their fetches to the engine's downloads.
 * storage_fetch registers a pending fetch in the process-wide table under the engine form of its
 * url, clicks a download link in the calling web view, then blocks on a reply channel. The three
 * hooks let the downloads code find that entry when a download starts, ask where it goes and
 * report its end. The command threads and the hooks share the table through fetches().
 */
#include "storage/storage_commands.hpp"

#include <QString>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "build_config.hpp"
#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "downloads/download_events.hpp"
#include "downloads/downloads.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "platform/opener.hpp"
#include "storage/fetch.hpp"
#include "storage/storage.hpp"

namespace kova {

namespace {

using namespace std::chrono_literals;

// How long a fetch waits for its download to start; scaled down for tests.
std::chrono::milliseconds start_timeout() {
  // Sixty seconds unless a test scale applies: with KOVA_TEST_TIME_SCALE=0.01 the wait is
  // llround(600) = 600 ms, and 0.00001 gives 0.6, raised to the floor of 1 ms.
  std::chrono::milliseconds wait = 60s;
  // The variable is read only when build::kTestSeams is set.
  if (const char* text = build::kTestSeams ? std::getenv("KOVA_TEST_TIME_SCALE") : nullptr) {
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    // Text that isn't wholly a number, such as "0.5x", or a scale outside (0, 1] leaves the full
    // minute.
    if (end != text && *end == '\0' && scale > 0 && scale <= 1)
      wait = std::chrono::milliseconds(std::max<long long>(1, std::llround(60000.0 * scale)));
  }
  return wait;
}

// The process's fetches; never destroyed, so a late watchdog or finishing thread stays safe.
storage::Fetches& fetches() {
  static storage::Fetches* table = new storage::Fetches(start_timeout());
  return *table;
}

// The url as the engine writes a download's address (fully encoded, dot segments removed, which
// QUrl's own NormalizePathSegments gets wrong in Qt 6.4), so that the two compare.
std::string engine_url(const std::string& url) {
  QUrl parsed(QString::fromStdString(url), QUrl::TolerantMode);
  const std::string path = parsed.path(QUrl::FullyEncoded).toStdString();
  parsed.setPath(QString::fromStdString(storage::remove_dot_segments(path)), QUrl::TolerantMode);
  return parsed.toString(QUrl::FullyEncoded).toStdString();
}

// Clicks a download link to the url in the page.
std::string fetch_click_script(const std::string& url) {
  // fw::Json(url).dump() yields a quoted, escaped string literal, so quotes or backslashes in the
  // url stay inside it. The download attribute asks for a download rather than a navigation.
  return "(() => { const a = document.createElement('a'); a.href = " + fw::Json(url).dump() +
         "; a.download = ''; document.body.appendChild(a); a.click(); a.remove(); })()";
}

void storage_fetch(fw::App& app, fw::Invoke& invoke) {
  const std::string view_label = invoke.site.webview;
  const fw::Json request_value = fw::arg<fw::Json>(invoke, "request");
  const storage::FetchRequest request = storage::parse_fetch_request(request_value, build::kPortalDomain);
  // The same engine-form key is stored in the table and clicked, so the url the engine reports for
  // the download matches the entry.
  const std::string key = engine_url(request.url);
  storage::ReplyChannel reply;
  storage::Fetches& table = fetches();
  // Registered before the click, so the entry already exists when the download the click starts
  // reaches start_storage_download.
  const std::uint64_t seq = table.add_pending(request, key, reply.sender());
  const std::string script = fetch_click_script(key);
  bool clicked = false;
  try {
    clicked = app.call_and_wait([&app, &view_label, &script] {
      fw::WebView* view = app.webview(view_label);
      if (!view) return false;
      view->eval(script);
      return true;
    });
  } catch (...) {
    // Any failure of the call drops the pending entry before passing the error on, so no entry
    // waits for a download that never comes.
    table.drop_pending(key, seq);
    throw;
  }
  // False means no web view has the calling label any more.
  if (!clicked) {
    table.drop_pending(key, seq);
    throw CommandError("The page that asked for the copy is gone.");
  }
  // Only a fetch whose click went out is watched.
  table.watch_start(key, seq);
  // Blocks this command's thread until the table answers through the channel or a day passes. What
  // wait returns is not looked at, and the command answers null once it returns.
  reply.wait(24h);
  invoke.responder->resolve(nullptr);
}

}  // namespace

void wire_storage_commands(Dispatcher& dispatcher) {
  dispatcher.wire("storage_list",
                  [](fw::App&, fw::Invoke& invoke) { invoke.responder->resolve(storage::storage_list()); });
  dispatcher.wire("storage_open", [](fw::App&, fw::Invoke& invoke) {
    // Made first, since the opener is handed the folder's path and the folder may not exist yet. A
    // failure to make it throws CommandError.
    const std::filesystem::path folder = storage::make_storage_dir();
    // A returned message means the opener failed, and it becomes the command's error.
    if (const std::optional<std::string> error = platform::open_with_default_program(folder.string()))
      throw CommandError(*error);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("storage_fetch", storage_fetch);
}

void fill_storage_hooks(fw::App& app, Hooks& hooks) {
  hooks.start_storage_download = [](const std::string& url, std::uint64_t id) {
    return fetches().start_download(url, id);
  };
  hooks.storage_download_path = [](std::uint64_t id) { return fetches().download_path(id); };
  // end is copied into the completion callback, which end_download may run after this hook has
  // returned. app is captured by reference and must outlive that call.
  hooks.end_storage_download = [&app](std::uint64_t id, bool ok, const std::string& error, const DownloadEnd& end) {
    fetches().end_download(id, ok, error, [&app, end](bool in_place) {
      // A download is recorded only when it finished in place with a known final path. Every end
      // emits one event, "completed" or "interrupted".
      if (in_place && end.final_path) downloads::record_finished_download(end.id, *end.final_path);
      downloads::emit_download_event(app, end.view_label, end.id, end.name, end.received, end.total,
                                     in_place ? "completed" : "interrupted");
    });
  };
}

}  // namespace kova
