/*
 * Decides whether an OpenGL renderer name is one that draws on the processor, by lower-casing the
 * name and looking for any of five known names inside it.
 */
#include "platform/graphics.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace kova::platform {

bool is_software_renderer(std::string_view renderer) {
  // Lower-casing first lets "LLVMPIPE (x)" become "llvmpipe (x)" and match the lower-case list.
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                         "lavapipe"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

}  // namespace kova::platform
