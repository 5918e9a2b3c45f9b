#pragma once
// The operating system's error text as kova shows it: the system's sentence and its number.
#include <string>
#include <string_view>
#include <system_error>

namespace kova::platform {

// strerror(code) + " (os error " + code + ")".
std::string os_error_text(int code);

// A failure on a path, as one sentence that names the path: what + " " + path + ": " + the OS
// text + ".", e.g. "Couldn't create /home/ann/.local/share/x: Read-only file system (os error 30)."
std::string path_error_text(std::string_view what, const std::string& path, int code);

// The sentence of a std::system_error whose what-argument is already "Couldn't ... <path>":
// that argument, ": ", the OS text and a full stop.
std::string os_error_sentence(const std::system_error& e);

}  // namespace kova::platform
