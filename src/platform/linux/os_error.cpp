#include "platform/os_error.hpp"

#include <cstring>

namespace kova::platform {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace kova::platform
