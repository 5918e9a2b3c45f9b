#pragma once
// The clipboard: the text and file-list rules (Qt-free), and the commands that read and write the
// session's clipboard.
#include <string>
#include <string_view>
#include <vector>

namespace kova {
class Dispatcher;
}
namespace fw {
class App;
}

namespace kova::tools {

inline constexpr const char* kClipboardBusy = "The clipboard is busy.";
inline constexpr const char* kClipboardRefused = "The clipboard didn't take it.";

// Clipboard text as pages receive it: cut before the first NUL; bytes that are not UTF-8 (an
// encoded lone surrogate among them) become U+FFFD.
std::string clipboard_text(std::string_view bytes);

// The local paths of a text/uri-list, in order: "#" lines, URIs that are not file URIs, and file
// URIs of another host (any host but none, "localhost" or `own_host`) are skipped; the rest is
// percent-decoded. A decoded path that holds a NUL or is not absolute is skipped.
std::vector<std::string> uri_list_paths(std::string_view list, std::string_view own_host);

// Puts the text on the clipboard as its only content; an empty string on success, else the
// sentence. Any thread but the GUI thread's own callers (it waits for the GUI thread).
std::string write_clipboard_text(fw::App& app, const std::string& text);

// Wires clipboard_read, clipboard_write and clipboard_files.
void wire_clipboard_commands(Dispatcher& dispatcher);

}  // namespace kova::tools
