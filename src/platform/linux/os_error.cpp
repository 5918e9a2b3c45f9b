/*
 * Builds the error texts shown to the user from errno-style codes.
 */
#include "platform/os_error.hpp"

#include <cstring>

namespace kova::platform {

std::string os_error_text(int code) {
  // For example, code 2 becomes the C library's message followed by " (os error 2)".
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string path_error_text(std::string_view what, const std::string& path, int code) {
  return std::string(what) + " " + path + ": " + os_error_text(code) + ".";
}

std::string os_error_sentence(const std::system_error& e) {
  std::string what = e.what();
  // what() is the argument, ": " and the category's message; keep the argument alone.
  const std::string tail = ": " + e.code().message();
  // Checked first, since a what() that lacks the tail is kept whole.
  if (what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
    what.resize(what.size() - tail.size());
  return what + ": " + os_error_text(e.code().value()) + ".";
}

}  // namespace kova::platform
