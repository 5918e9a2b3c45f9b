// The clipboard commands. Reading goes through an X connection of its own with a time-out, so an
// owner that does not answer gives "The clipboard is busy." instead of stalling the GUI thread;
// that holds on a Wayland desktop too, whose XWayland server shares the clipboard with the
// Wayland programs (kova needs an X display to run at all). Never through the toolkit's
// clipboard: its reads wait for the owner on the GUI thread. Writing hands the text to the
// toolkit on the GUI thread, which then serves it to other programs.
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <chrono>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "framework/args.hpp"
#include "framework/qt/app.hpp"
#include "platform/clipboard.hpp"
#include "tools/clipboard.hpp"
#include "tools/clipboard_commands.hpp"

namespace kova::tools {

namespace {

constexpr auto kOwnerTimeout = std::chrono::milliseconds(1000);

// Whether the toolkit itself speaks X, and so owns the X clipboard when it has set it.
bool toolkit_on_x11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// The clipboard's bytes in `format`; an empty string when it holds none. Any thread but the GUI
// thread's: it waits up to kOwnerTimeout for the owner.
std::string read_format(const char* format) {
  platform::ClipboardData data = platform::read_clipboard(format, kOwnerTimeout);
  switch (data.status) {
    case platform::ClipboardData::Status::Data:
      return std::move(data.bytes);
    case platform::ClipboardData::Status::None:
      return {};
    case platform::ClipboardData::Status::Busy:
      throw CommandError(kClipboardBusy);
    case platform::ClipboardData::Status::NoDisplay:
      break;  // the X server has gone: nothing can be read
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
    if (toolkit_on_x11() && !clipboard->ownsClipboard()) return kClipboardRefused;
    return {};
  });
}

void wire_clipboard_commands(Dispatcher& dispatcher) {
  dispatcher.wire("clipboard_read", [](fw::App&, fw::Invoke& invoke) {
    invoke.responder->resolve(clipboard_text(read_format("UTF8_STRING")));
  });
  dispatcher.wire("clipboard_write", [](fw::App& app, fw::Invoke& invoke) {
    const auto text = fw::arg<std::string>(invoke, "text");
    const std::string failure = write_clipboard_text(app, text);
    if (!failure.empty()) throw CommandError(failure);
    invoke.responder->resolve(nullptr);
  });
  dispatcher.wire("clipboard_files", [](fw::App&, fw::Invoke& invoke) {
    invoke.responder->resolve(uri_list_paths(read_format("text/uri-list"), own_host_name()));
  });
}

}  // namespace kova::tools
