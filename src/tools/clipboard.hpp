#pragma once
// The clipboard's text and file-list rules (Qt-free); the commands are clipboard_commands.hpp's.
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kova::tools
