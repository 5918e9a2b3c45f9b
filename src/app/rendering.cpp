/*
 * Decides between software and OpenGL drawing, from environment variables or a renderer name.
 */
#include "app/rendering.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/graphics.hpp"

namespace kova {

std::optional<bool> software_rendering_from_environment() {
  const char* quick = std::getenv("QT_QUICK_BACKEND");
  // QT_QUICK_BACKEND is checked first, so an empty value means OpenGL.
  if (quick) return std::string_view(quick) == "software";
  if (std::getenv("QSG_RHI_BACKEND")) return false;
  return std::nullopt;
}

bool wants_software_rendering(const std::optional<std::string>& renderer) {
  return !renderer || platform::is_software_renderer(*renderer);
}

}  // namespace kova
