#pragma once
// The commands that read and write the session's clipboard.
#include <string>

namespace kova {
class Dispatcher;
}
namespace fw {
class App;
}

namespace kova::tools {

// Puts the text on the clipboard as its only content; an empty string on success, else the
// sentence. Any thread but the GUI thread's own callers (it waits for the GUI thread).
std::string write_clipboard_text(fw::App& app, const std::string& text);

// Wires clipboard_read, clipboard_write and clipboard_files.
void wire_clipboard_commands(Dispatcher& dispatcher);

}  // namespace kova::tools
