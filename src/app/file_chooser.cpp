#include "app/file_chooser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QEventLoop>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "framework/args.hpp"
#include "framework/qt/file_dialog.hpp"
#include "framework/qt/window.hpp"
#include "platform/file_chooser.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace kova {

namespace {

// A WireGuard config is a few hundred bytes; a QR code's picture a few megabytes at most.
constexpr std::size_t kMaxConfigFile = 1u << 20;
constexpr std::size_t kMaxPicture = 64u << 20;

// What one opening shows, for the portal and for the framework's dialog.
struct Opening {
  std::string title;
  fw::FileChoice choice;
  std::vector<platform::FileFilter> portal_filters;
  std::vector<fw::NameFilter> dialog_filters;
  // The choice's window, which may close while the portal is asked.
  QPointer<QWidget> window;
};

// The opening under way (GUI thread only).
struct Current {
  std::uint64_t serial = 0;
  std::unique_ptr<platform::PortalFileChooser> portal;
  QPointer<QFileDialog> dialog;
  // Ends the opening's waiter with no files; empty once it has been told.
  std::function<void(QStringList)> done;
};

fw::App*& chooser_app() {
  static fw::App* app = nullptr;
  return app;
}

Current& current() {
  static Current c;
  return c;
}

// Hands the files to the opening's waiter, once; the portal and the dialog go.
void finish(std::uint64_t serial, const QStringList& files) {
  Current& c = current();
  if (c.serial != serial || !c.done) return;
  auto done = std::exchange(c.done, nullptr);
  // A request still open is closed; the portal's thread ends at once.
  c.portal.reset();
  if (QFileDialog* dialog = c.dialog.data()) {
    c.dialog = nullptr;
    QObject::disconnect(dialog, nullptr, nullptr, nullptr);
    dialog->close();
  }
  done(files);
}

std::string parent_window_of(QWidget* window) {
  if (!window || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
  return "x11:" + QString::number(window->winId(), 16).toStdString();
}

void open_dialog(fw::App& app, std::uint64_t serial, Opening opening) {
  opening.choice.window = opening.window.data();
  QFileDialog* dialog = fw::make_open_dialog(app.config(), opening.choice, opening.dialog_filters);
  dialog->setWindowTitle(QString::fromStdString(opening.title));
  current().dialog = dialog;
  QObject::connect(dialog, &QFileDialog::finished, [serial, dialog](int result) {
    finish(serial, result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
  });
  dialog->open();
}

// Opens the chooser and returns at once: done runs once on the GUI thread, with the chosen files,
// or none when the user cancelled, a later opening ended this one, or kova ends.
void open_chooser(fw::App& app, Opening opening, std::function<void(QStringList)> done) {
  Current& c = current();
  finish(c.serial, {});
  const std::uint64_t serial = ++c.serial;
  opening.window = opening.choice.window;
  c.done = std::move(done);

  platform::FileChooserRequest request;
  request.title = opening.title;
  request.parent_window = parent_window_of(opening.choice.window);
  request.folder = platform::downloads_or_home_folder();
  request.multiple = opening.choice.multiple;
  request.filters = opening.portal_filters;
  fw::App* a = &app;
  c.portal = std::make_unique<platform::PortalFileChooser>(
      std::move(request), [a, serial, opening](const platform::FileChooserAnswer& answer) {
        // On the chooser's thread: the answer goes to the GUI thread, where a later opening may
        // have taken this one's place meanwhile.
        a->run_on_main([a, serial, opening, answer] {
          if (current().serial != serial || !current().done) return;
          switch (answer.kind) {
            case platform::FileChooserAnswer::Kind::Unavailable:
              std::fprintf(stderr, "File chooser: %s; kova's own dialog opens instead.\n", answer.reason.c_str());
              current().portal.reset();
              open_dialog(*a, serial, opening);
              return;
            case platform::FileChooserAnswer::Kind::Cancelled:
              finish(serial, {});
              return;
            case platform::FileChooserAnswer::Kind::Chosen: {
              QStringList files;
              for (const auto& path : answer.files) files += QString::fromStdString(path.string());
              finish(serial, files);
              return;
            }
          }
        });
      });
}

// The portal's filter for an accept list: its name patterns and media types, named by them.
std::vector<platform::FileFilter> accepted_filters(const QStringList& accepted) {
  platform::FileFilter suitable;
  QStringList shown;
  for (const QString& entry : accepted) {
    const QString item = entry.trimmed().toLower();
    if (item.startsWith(QLatin1Char('.')) && item.size() > 1) {
      suitable.patterns.push_back("*" + item.toStdString());
      shown += item;
    } else if (item.contains(QLatin1Char('/'))) {
      suitable.media_types.push_back(item.toStdString());
      shown += item;
    }
  }
  if (shown.isEmpty()) return {};
  suitable.name = "Suitable files (" + shown.join(QStringLiteral(", ")).toStdString() + ")";
  return {suitable, platform::FileFilter{"All files", {"*"}, {}}};
}

// The setup page's two kinds of file.
std::optional<Opening> setup_opening(const std::string& kind, QWidget* window) {
  Opening o;
  o.choice.window = window;
  if (kind == "config") {
    o.title = "Open WireGuard config";
    // As the page's file input would accept: .conf, .txt and every plain text file.
    const std::string name = "WireGuard configs (.conf, .txt, plain text)";
    o.portal_filters = {{name, {"*.conf", "*.txt"}, {"text/plain"}}, {"All files", {"*"}, {}}};
    o.dialog_filters =
        fw::name_filters({QStringLiteral(".conf"), QStringLiteral(".txt"), QStringLiteral("text/plain")});
    o.dialog_filters.front().name = QString::fromStdString(name);
  } else if (kind == "picture") {
    o.title = "Open QR code image";
    o.portal_filters = {{"Pictures", {}, {"image/*"}}, {"All files", {"*"}, {}}};
    o.dialog_filters = {{"Pictures", {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp", "*.bmp", "*.svg"}},
                        {"All files", {"*"}}};
  } else {
    return std::nullopt;
  }
  return o;
}

// What a chosen path is when it is not a regular file, in words; empty for a regular file.
std::string not_a_file(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

void refuse_unless_file(const std::string& path, mode_t mode) {
  if (const std::string what = not_a_file(mode); !what.empty())
    throw CommandError("Couldn't open " + path + ": it is " + what + ", not a file.");
}

// The file's bytes, at most `limit` of them; a failure is the call's sentence. Only a regular file
// is read: a FIFO would wait for a writer, a device may never end. It is looked at before it is
// opened (opening a device may do something), and opened without waiting (a FIFO's open waits for
// a writer otherwise) and looked at again, in case it was replaced meanwhile.
fw::Bytes read_chosen(const std::string& path, std::size_t limit, const char* too_big) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw CommandError(platform::path_error_text("Couldn't open", path, errno));
  refuse_unless_file(path, info.st_mode);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw CommandError(platform::path_error_text("Couldn't open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &info) != 0) throw CommandError(platform::path_error_text("Couldn't read", path, errno));
  refuse_unless_file(path, info.st_mode);
  fw::Bytes bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CommandError(platform::path_error_text("Couldn't read", path, errno));
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > limit) throw CommandError(too_big);
  }
}

// The reads of chosen files. Each runs on a thread of its own, never joined: a read on a hung file
// system holds up neither the runtime's workers nor kova's exit. The waiting answers stay on the
// GUI thread; a read that ends hands its result there while the application is still there.
struct ChosenReads {
  std::mutex mutex;
  fw::App* app = nullptr;  // under mutex; none once kova is on its way out
  // GUI thread only.
  std::uint64_t last = 0;
  std::map<std::uint64_t, std::shared_ptr<fw::Responder>> waiting;
};

ChosenReads& chosen_reads() {
  // Never destroyed: a read may end while the process exits.
  static ChosenReads* reads = new ChosenReads;
  return *reads;
}

using ReadResult = std::variant<fw::Bytes, std::string>;

void answer_read(std::uint64_t id, ReadResult result) {
  ChosenReads& reads = chosen_reads();
  const auto found = reads.waiting.find(id);
  if (found == reads.waiting.end()) return;
  const std::shared_ptr<fw::Responder> responder = found->second;
  reads.waiting.erase(found);
  if (auto* bytes = std::get_if<fw::Bytes>(&result))
    responder->resolve_bytes(std::move(*bytes));
  else
    responder->reject(std::get<std::string>(result));
}

// Reads the chosen file for the responder (GUI thread).
void read_for(std::shared_ptr<fw::Responder> responder, std::string path, bool config) {
  ChosenReads& reads = chosen_reads();
  const std::uint64_t id = ++reads.last;
  reads.waiting.emplace(id, std::move(responder));
  try {
    std::thread([id, path = std::move(path), config] {
      ReadResult result;
      try {
        result = config ? read_chosen(path, kMaxConfigFile, "That file is too big for a WireGuard config.")
                        : read_chosen(path, kMaxPicture, "That picture is too big.");
      } catch (const CommandError& e) {
        result = std::string(e.what());
      }
      ChosenReads& reads = chosen_reads();
      std::lock_guard lock(reads.mutex);
      if (reads.app)
        reads.app->run_on_main([id, result = std::move(result)]() mutable { answer_read(id, std::move(result)); });
    }).detach();
  } catch (const std::system_error&) {
    answer_read(id, std::string("kova couldn't start reading the file."));
  }
}

}  // namespace

std::optional<QStringList> choose_with_desktop(const fw::FileChoice& choice) {
  fw::App* app = chooser_app();
  if (!app) return std::nullopt;
  Opening opening;
  opening.title = choice.multiple ? "Open files" : "Open file";
  opening.choice = choice;
  opening.portal_filters = accepted_filters(choice.accepted);
  opening.dialog_filters = fw::name_filters(choice.accepted);
  struct Outcome {
    bool ended = false;
    QStringList files;
  };
  auto outcome = std::make_shared<Outcome>();
  QEventLoop loop;
  QPointer<QEventLoop> waiting(&loop);
  open_chooser(*app, std::move(opening), [outcome, waiting](QStringList files) {
    outcome->ended = true;
    outcome->files = std::move(files);
    if (waiting) waiting->quit();
  });
  // Ends with the choice, with a later opening, or when the application quits (which ends every
  // loop that runs).
  if (!outcome->ended) loop.exec();
  if (!outcome->ended) finish(current().serial, {});
  return outcome->files;
}

QString file_chooser_folder() { return QString::fromStdString(platform::downloads_or_home_folder().string()); }

void wire_file_chooser_commands(Dispatcher& dispatcher, fw::App& app) {
  chooser_app() = &app;
  {
    std::lock_guard lock(chosen_reads().mutex);
    chosen_reads().app = &app;
  }
  dispatcher.wire("choose_file", [](fw::App& app, fw::Invoke& invoke) {
    const auto kind = fw::arg<std::string>(invoke, "kind");
    fw::Window* window = app.window(invoke.site.window);
    std::optional<Opening> opening = setup_opening(kind, window);
    if (!opening) throw CommandError("Unknown kind of file: " + kind);
    const bool config = kind == "config";
    auto responder = invoke.responder;
    fw::App* a = &app;
    open_chooser(app, std::move(*opening), [a, responder, config](const QStringList& files) {
      if (files.isEmpty()) {
        responder->resolve(nullptr);
        return;
      }
      // Read away from the GUI thread and the runtime: the file may sit on a slow or hung file system.
      read_for(responder, files.front().toStdString(), config);
    });
  });
}

void end_file_chooser() {
  finish(current().serial, {});
  // A read still under way is left to itself: it never reaches the application again.
  ChosenReads& reads = chosen_reads();
  {
    std::lock_guard lock(reads.mutex);
    reads.app = nullptr;
  }
  reads.waiting.clear();
}

}  // namespace kova
