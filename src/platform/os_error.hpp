#pragma once
// The operating system's error text as kova shows it: the system's sentence and its number.
#include <string>

namespace kova::platform {

// strerror(code) + " (os error " + code + ")".
std::string os_error_text(int code);

}  // namespace kova::platform
