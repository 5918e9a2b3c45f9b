// The clipboard commands. Reading goes through a connection of its own with a time-out, so an
// owner that does not answer gives "The clipboard is busy." instead of stalling the GUI thread;
// writing hands the text to the toolkit on the GUI thread, which then serves it to other programs.
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <chrono>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "platform/clipboard.hpp"
#include "platform/screen.hpp"
#include "tools/clipboard.hpp"
#include "tools/clipboard_commands.hpp"

namespace kova::tools {

namespace {

constexpr auto kOwnerTimeout = std::chrono::milliseconds(1000);

bool on_x11() { return platform::x11_session(QGuiApplication::platformName().toStdString()); }

// The clipboard's bytes in `format`; an empty string when it holds none.
std::string read_format(fw::App& app, const char* format) {
  if (!on_x11()) {
    return app.call_and_wait([format] {
      const QMimeData* data = QGuiApplication::clipboard()->mimeData();
      if (!data) return std::string();
      if (std::string_view(format) == "UTF8_STRING") return data->text().toStdString();
      return data->data(QString::fromLatin1(format)).toStdString();
    });
  }
  platform::ClipboardData data = platform::read_clipboard(format, kOwnerTimeout);
  switch (data.status) {
    case platform::ClipboardData::Status::Data:
      return std::move(data.bytes);
    case platform::ClipboardData::Status::None:
      return {};
    case platform::ClipboardData::Status::Busy:
      throw CommandError(kClipboardBusy);
    case platform::ClipboardData::Status::NoDisplay:
      break;
  }
  throw CommandError(kClipboardBusy);
}

std::string own_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::string write_clipboard_text(fw::App& app, const std::string& text) {
  return app.call_and_wait([&text]() -> std::string {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return kClipboardRefused;
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (on_x11() && !clipboard->ownsClipboard()) return kClipboardRefused;
    return {};
  });
}

void wire_clipboard_commands(Dispatcher& dispatcher) {
  dispatcher.wire("clipboard_read", [](fw::App& app, fw::Invoke& invoke) {
    invoke.responder->resolve(clipboard_text(read_format(app, "UTF8_STRING")));
  });
  dispatcher.wire("clipboard_write", [](fw::App& app, fw::Invoke& invoke) {
    const auto text = fw::arg<std::string>(invoke, "text");
    const std::string failure = write_clipboard_text(app, text);
    if (!failure.empty()) throw CommandError(failure);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("clipboard_files", [](fw::App& app, fw::Invoke& invoke) {
    invoke.responder->resolve(uri_list_paths(read_format(app, "text/uri-list"), own_host_name()));
  });
}

}  // namespace kova::tools
