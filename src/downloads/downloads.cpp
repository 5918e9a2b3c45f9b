#include "downloads/downloads.hpp"

#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "core/hooks.hpp"
#include "downloads/download_events.hpp"
#include "downloads/download_names.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "framework/qt/webview.hpp"
#include "platform/file_manager.hpp"
#include "platform/file_opener.hpp"
#include "platform/opener.hpp"

namespace kova::downloads {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Request = QWebEngineDownloadRequest;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// A download that has not reached a final state. GUI thread only.
struct LiveDownload {
  std::string view_label;  // where its events go; a closed view's label finds nothing
  std::string name;
  QPointer<Request> request;  // the engine's current request object of the download
  quint32 engine_id = 0;
  bool paused = false;
  bool ending = false;  // a final state arrived; the entry goes once the engine's update is through
};

// What only the GUI thread touches.
struct GuiState {
  std::map<std::uint64_t, LiveDownload> live;
  std::set<std::string> attached;  // labels of the web views whose downloads are taken over
  std::set<QWebEngineProfile*> connected_profiles;
};

GuiState& gui_state() {
  static GuiState state;
  return state;
}

std::atomic<std::uint64_t> next_download_id{1};

std::string to_text(const QString& s) { return s.toStdString(); }

fs::path to_path(const QString& s) { return fs::path(QFile::encodeName(s).toStdString()); }

QString from_path(const fs::path& p) { return QFile::decodeName(QByteArray::fromStdString(p.native())); }

// The file the download writes (or wrote), as the engine has it now.
fs::path result_path(const Request& request) {
  return to_path(QDir(request.downloadDirectory()).filePath(request.downloadFileName()));
}

// The name a page sees: the file-name part of the target, or the whole target without one.
std::string display_name(const Request& request) {
  const fs::path path = result_path(request);
  return path_text(path.has_filename() ? path.filename() : path);
}

struct ByteCounts {
  std::int64_t received = 0;
  std::int64_t total = 0;
};

ByteCounts bytes_of(const Request* request) {
  if (!request) return {};
  return {request->receivedBytes(), request->totalBytes()};
}

LiveDownload* live(std::uint64_t id) {
  auto& table = gui_state().live;
  const auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

void emit_live(fw::App& app, std::uint64_t id, const LiveDownload& entry, std::string_view state) {
  const ByteCounts b = bytes_of(entry.request.data());
  emit_download_event(app, entry.view_label, id, entry.name, b.received, b.total, std::string(state));
}

// Progress: at most once per interval per download, never while paused.
void on_progress(fw::App& app, std::uint64_t id, Clock::time_point& last_report) {
  const auto now = Clock::now();
  if (now - last_report < kProgressInterval) return;
  const LiveDownload* entry = live(id);
  if (!entry || entry->paused || entry->ending) return;
  last_report = now;
  emit_live(app, id, *entry, kProgressing);
}

// The engine's paused flag changed while the download stays in progress.
void on_paused_changed(fw::App& app, std::uint64_t id) {
  LiveDownload* entry = live(id);
  if (!entry || entry->ending || !entry->request) return;
  if (entry->request->isPaused()) entry->paused = true;
  emit_live(app, id, *entry, entry->paused ? kPaused : kProgressing);
}

// A final state: the storage fetch hears of it, then the page.
void finish(fw::App& app, std::uint64_t id, std::string_view state) {
  auto& table = gui_state().live;
  const auto it = table.find(id);
  if (it == table.end()) return;
  const Hooks& h = hooks(app);
  const std::optional<fs::path> storage_path = h.storage_download_path(id);
  LiveDownload entry = std::move(it->second);
  table.erase(it);
  const ByteCounts b = bytes_of(entry.request.data());
  const bool ok = state == kCompleted;
  const std::string error = ok ? "" : state == kCancelled ? "Cancelled." : "The download failed.";
  h.end_storage_download(id, ok, error,
                         DownloadEnd{.view_label = entry.view_label,
                                     .name = entry.name,
                                     .final_path = storage_path,
                                     .id = id,
                                     .received = b.received,
                                     .total = b.total});
  if (ok && storage_path) {
    // The storage fetch reports once its copy is in place.
  } else if (ok) {
    if (entry.request) record_finished_download(id, result_path(*entry.request));
    emit_download_event(app, entry.view_label, id, entry.name, b.received, b.total, std::string(kCompleted));
  } else {
    emit_download_event(app, entry.view_label, id, entry.name, b.received, b.total, std::string(state));
  }
  // The engine forgets the download, and with it what an interrupted one left on disk; a finished
  // file stays where it is.
  if (entry.request) {
    QObject::disconnect(entry.request, nullptr, nullptr, nullptr);
    entry.request->deleteLater();
  }
}

void on_state_changed(fw::App& app, std::uint64_t id, Request::DownloadState state) {
  LiveDownload* entry = live(id);
  if (!entry || entry->ending || !entry->request) return;
  std::string_view final_state;
  switch (state) {
    case Request::DownloadCancelled:
      final_state = kCancelled;
      break;
    case Request::DownloadInterrupted:
      final_state = entry->request->interruptReason() == Request::UserCanceled ? kCancelled : kInterrupted;
      break;
    case Request::DownloadCompleted:
      final_state = kCompleted;
      break;
    default:
      emit_live(app, id, *entry, entry->paused ? kPaused : kProgressing);
      return;
  }
  // The engine updates the byte counts after the state within one update: finish once it is
  // through, so that the final report carries them.
  entry->ending = true;
  const std::string state_text(final_state);
  QMetaObject::invokeMethod(
      entry->request.data(), [&app, id, state_text] { finish(app, id, state_text); }, Qt::QueuedConnection);
}

void follow(fw::App& app, std::uint64_t id, Request* request) {
  auto last_report = std::make_shared<Clock::time_point>(Clock::now());
  QObject::connect(request, &Request::receivedBytesChanged, request,
                   [&app, id, last_report] { on_progress(app, id, *last_report); });
  QObject::connect(request, &Request::stateChanged, request,
                   [&app, id](Request::DownloadState state) { on_state_changed(app, id, state); });
  QObject::connect(request, &Request::isPausedChanged, request, [&app, id] { on_paused_changed(app, id); });
}

// The engine asks again for a download it restarts by itself after a network failure: it is the
// same download, so it keeps its id, its file and its page.
bool continue_download(fw::App& app, Request* request) {
  for (auto& [id, entry] : gui_state().live) {
    if (entry.engine_id != request->id() || entry.ending) continue;
    if (entry.request) {
      request->setDownloadDirectory(entry.request->downloadDirectory());
      request->setDownloadFileName(entry.request->downloadFileName());
      // The superseded object is only let go of: deleting it would remove the download.
      QObject::disconnect(entry.request, nullptr, nullptr, nullptr);
    }
    request->accept();
    entry.request = request;
    follow(app, id, request);
    return true;
  }
  return false;
}

// Whether a download of ours that has not been let go of writes a file at `path`: under its
// name, or its in-progress name until it finishes. The folder does not show either at once: the
// engine creates the file after the download has started.
bool live_target(const fs::path& path) {
  for (const auto& [id, entry] : gui_state().live) {
    if (!entry.request) continue;
    const fs::path target = result_path(*entry.request);
    if (target == path || target.parent_path() / in_progress_name(target.filename().native()) == path) return true;
  }
  return false;
}

// An ordinary download goes straight into the download folder under a plain name that no other
// file there has, nor any other download of ours will write: the name the engine proposes comes
// from the page or the server and may climb out of the folder, and a name set here is written as
// it is, over a file that has it (and through a link that has its in-progress name).
void place_in_download_folder(Request* request, const fs::path& folder) {
  const std::string proposed = QFile::encodeName(request->downloadFileName()).toStdString();
  const std::string name = free_file_name(folder, plain_file_name(proposed),
                                          [&folder](const std::string& n) { return live_target(folder / n); });
  request->setDownloadDirectory(from_path(folder));
  request->setDownloadFileName(from_path(name));
}

void start_download(fw::App& app, const std::string& view_label, Request* request, const fs::path& download_folder) {
  const std::uint64_t id = next_download_id.fetch_add(1);
  const std::string url = to_text(request->url().toString(QUrl::FullyEncoded));
  if (const std::optional<fs::path> target = hooks(app).start_storage_download(url, id)) {
    request->setDownloadDirectory(from_path(target->parent_path()));
    request->setDownloadFileName(from_path(target->filename()));
  } else {
    place_in_download_folder(request, download_folder);
  }
  request->accept();
  LiveDownload entry{
      .view_label = view_label, .name = display_name(*request), .request = request, .engine_id = request->id()};
  emit_live(app, id, entry, kProgressing);
  gui_state().live.emplace(id, std::move(entry));
  follow(app, id, request);
}

// Every download request of the profile: taken over for a web view with the handler, declined
// for any other (or none).
void on_download_requested(fw::App& app, Request* request) {
  if (continue_download(app, request)) return;
  QWebEnginePage* page = request->page();
  const auto& attached = gui_state().attached;
  if (page) {
    for (fw::WebView* view : app.webviews()) {
      if (view->page() == page && attached.count(view->label())) {
        start_download(app, view->label(), request, to_path(page->profile()->downloadPath()));
        return;
      }
    }
  }
  request->cancel();
}

// The commands' finished path, or "Not a finished download".
fs::path finished_path(std::uint64_t id) {
  std::optional<fs::path> path = finished_download(id);
  if (!path) throw CommandError("Not a finished download");
  return *path;
}

// Whether the path's metadata can be read (through a link, as opening it would).
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path("/") : parent;
}

// Runs work on the blocking pool and answers the call with what it returns (null) or throws.
void answer_off_gui(fw::App& app, fw::Invoke& invoke, std::function<void()> work) {
  auto responder = invoke.responder;
  const bool started = app.runtime().spawn_blocking([responder, work = std::move(work)] {
    try {
      work();
      responder->resolve(nullptr);
    } catch (const CommandError& e) {
      responder->reject(e.what());
    } catch (const std::exception& e) {
      responder->reject(e.what());
    }
  });
  if (!started) throw CommandError("kova is shutting down.");
}

// The file (or a repository copy's folder) with its default program, as the file manager opens
// a file: the desktop's error text when there is none or it can't be started.
void open_finished(const fs::path& path) {
  if (!metadata_readable(path)) throw CommandError("The file is gone (moved or deleted)");
  if (auto error = platform::open_file_with_default_program(path.string())) throw CommandError(*error);
}

void show_finished(const fs::path& path) {
  if (metadata_readable(path) && platform::show_in_file_manager(path)) return;
  if (auto error = platform::open_with_default_program(folder_of(path).string())) throw CommandError(*error);
}

}  // namespace

void attach_download_handler(fw::App& app, fw::WebView& view) {
  QWebEnginePage* page = view.page();
  if (!page) return;
  auto& state = gui_state();
  state.attached.insert(view.label());
  QWebEngineProfile* profile = page->profile();
  if (!profile || !state.connected_profiles.insert(profile).second) return;
  QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                   [&app](Request* request) { on_download_requested(app, request); });
}

void emit_download_event(fw::App& app, const std::string& view_label, std::uint64_t id, const std::string& name,
                         std::int64_t received, std::int64_t total, const std::string& state) {
  const bool openable = state == kCompleted && finished_download(id).has_value();
  std::string script = download_event_script(download_detail(id, name, received, total, state, openable));
  app.run_on_main([&app, view_label, script = std::move(script)] {
    if (fw::WebView* view = app.webview(view_label)) view->eval(script);
  });
}

void control_download(fw::App& app, std::uint64_t id, const std::string& action) {
  LiveDownload* entry = live(id);
  if (!entry || entry->ending || !entry->request) return;
  QPointer<Request> request = entry->request;
  if (action == "cancel") {
    request->cancel();
    return;
  }
  const bool pause = action == "pause";
  if (!pause && action != "resume") return;
  entry->paused = pause;
  if (pause) {
    request->pause();
  } else {
    request->resume();
  }
  // The engine's paused flag tells whether the call took.
  entry = live(id);
  if (!entry) return;
  if (request) entry->paused = request->isPaused();
  emit_live(app, id, *entry, entry->paused ? kPaused : kProgressing);
}

void wire_download_commands(Dispatcher& dispatcher, fw::App& app) {
  dispatcher.set_download_control(
      [&app](std::uint64_t id, const std::string& action) { control_download(app, id, action); });
  dispatcher.wire("download_path", [](fw::App&, fw::Invoke& invoke) {
    const auto id = fw::arg<std::uint64_t>(invoke, "id");
    invoke.responder->resolve(path_text(finished_path(id)));
  });
  dispatcher.wire("open_download", [](fw::App& app, fw::Invoke& invoke) {
    const fs::path path = finished_path(fw::arg<std::uint64_t>(invoke, "id"));
    answer_off_gui(app, invoke, [path] { open_finished(path); });
  });
  dispatcher.wire("show_download", [](fw::App& app, fw::Invoke& invoke) {
    const fs::path path = finished_path(fw::arg<std::uint64_t>(invoke, "id"));
    answer_off_gui(app, invoke, [path] { show_finished(path); });
  });
}

}  // namespace kova::downloads
