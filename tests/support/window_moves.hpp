#pragma once
// The moves and resizes of the test desktop's top-level windows, as the X server reports them.
// A test that links xcb uses it.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/x_windows.hpp"

namespace kova::test {

// Every change of place or size that the window manager makes to a top-level window (its frame,
// in the screen's coordinates), from the moment this is built.
class GeometryChanges {
 public:
  GeometryChanges() : connection_(xcb_connect(nullptr, nullptr)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_request_check(connection_, xcb_change_window_attributes_checked(connection_, root, XCB_CW_EVENT_MASK, &mask));
  }
  ~GeometryChanges() { xcb_disconnect(connection_); }
  GeometryChanges(const GeometryChanges&) = delete;
  GeometryChanges& operator=(const GeometryChanges&) = delete;

  // What arrived since the last call.
  std::vector<WindowBox> take() {
    std::vector<WindowBox> out;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
        const auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        out.push_back({c->x, c->y, c->width, c->height});
      }
      free(event);
    }
    return out;
  }

 private:
  xcb_connection_t* connection_;
};

}  // namespace kova::test
