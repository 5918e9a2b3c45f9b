#pragma once
// The display kova's windows need: an X11 server (Wayland desktops offer one through XWayland).
#include <optional>
#include <string>

namespace kova::platform {

// None when an X11 display can be reached; else the sentence that says what is missing.
std::optional<std::string> x11_display_problem();

}  // namespace kova::platform
