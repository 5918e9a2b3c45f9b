/*
 * Checks that an X11 display can be reached: reads DISPLAY, opens and at once closes one xcb
 * connection, and returns a message for the user, or nothing when the display answers.
 */
#include "platform/display.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

namespace kova::platform {

std::optional<std::string> x11_display_problem() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    return "kova needs an X11 display, and DISPLAY is not set: start kova from a desktop session.";
  }
  // With a null name xcb_connect uses DISPLAY; a failed connection is still disconnected, and only
  // one without an error counts as reached.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool reached = connection && xcb_connection_has_error(connection) == 0;
  if (connection) xcb_disconnect(connection);
  if (reached) return std::nullopt;
  return "kova needs an X11 display, and the display " + std::string(display) + " can't be reached.";
}

}  // namespace kova::platform
