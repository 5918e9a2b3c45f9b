// The clipboard through xcb, on a connection of its own: ConvertSelection into a property of a
// private unmapped window, then the property (also when the owner sends it in INCR pieces).
#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/clipboard.hpp"

namespace kova::platform {

namespace {

// xcb gives out replies and events allocated with malloc for the caller to free; this deleter lets
// unique_ptr release them with std::free.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter<T>>;

using Clock = std::chrono::steady_clock;

// Passing 0 as only_if_exists makes the server create the atom when it is missing; a failed reply,
// as on a broken connection, gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
  XPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The next event, waiting until `deadline`; nullptr on time-out or a broken connection.
XPtr<xcb_generic_event_t> next_event(xcb_connection_t* c, Clock::time_point deadline) {
  // Queued events are taken before any waiting; poll only wakes the loop, so an interrupted or
  // early return just goes round and checks the deadline again.
  for (;;) {
    if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return XPtr<xcb_generic_event_t>(e);
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left));
  }
}

// ok stays false when a GetProperty reply fails; the caller then gives up on the transfer.
struct Property {
  bool ok = false;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::string bytes;
};

// The whole property, read in slices and deleted afterwards.
Property take_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  Property out;
  std::uint32_t offset = 0;  // in 32-bit units
  for (;;) {
    // Each slice asks for up to 1<<20 units of 32 bits, that is 4 MiB, starting at offset.
    auto cookie = xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 20);
    XPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply) return out;
    out.type = reply->type;
    const int length = xcb_get_property_value_length(reply.get());
    out.bytes.append(static_cast<const char*>(xcb_get_property_value(reply.get())), static_cast<std::size_t>(length));
    if (reply->bytes_after == 0) break;
    // The offset moves by the bytes just read, in 32-bit units: a full 4 MiB slice moves it by
    // 1<<20.
    offset += static_cast<std::uint32_t>(length) / 4;
  }
  // Deleting the property also tells an INCR sender that the piece was taken and it may write the
  // next one.
  xcb_delete_property(c, window, property);
  xcb_flush(c);
  out.ok = true;
  return out;
}

}  // namespace

ClipboardData read_clipboard(std::string_view format, std::chrono::milliseconds timeout) {
  ClipboardData result;
  int number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &number);
  // xcb_connect returns a connection object even when it fails, so it is disconnected on every
  // return, the error case included.
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> hold(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) {
    result.status = ClipboardData::Status::NoDisplay;
    const char* display = std::getenv("DISPLAY");
    result.detail =
        std::string("Couldn't open the X display") + (display && *display ? std::string(" ") + display : "") + ".";
    return result;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Walks to the screen named by the display string: number 1 skips the first root.
  for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    result.status = ClipboardData::Status::NoDisplay;
    result.detail = "The X display has no screen.";
    return result;
  }
  const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
  const xcb_atom_t target = intern(c, format);
  const xcb_atom_t property = intern(c, "KOVA_CLIPBOARD");
  const xcb_atom_t incr = intern(c, "INCR");

  XPtr<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
  if (!owner || owner->owner == XCB_WINDOW_NONE) return result;  // nobody holds the clipboard

  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // A 1x1 input-only window that is never mapped; it serves as the requestor that holds the
  // property, and PROPERTY_CHANGE lets the INCR pieces be seen.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_convert_selection(c, window, clipboard, target, property, XCB_CURRENT_TIME);
  xcb_flush(c);

  auto deadline = Clock::now() + timeout;
  for (;;) {
    XPtr<xcb_generic_event_t> event = next_event(c, deadline);
    if (!event) {
      result.status = ClipboardData::Status::Busy;
      return result;
    }
    // The top bit marks events sent with SendEvent, which is how the owner delivers
    // SelectionNotify, so it is masked off.
    if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
    auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
    if (notify->requestor != window || notify->selection != clipboard) continue;
    if (notify->property == XCB_ATOM_NONE) return result;  // the owner has no such format
    break;
  }
  Property first = take_property(c, window, property);
  if (!first.ok) return result;
  // A property of type INCR holds only a size estimate; the data follows in pieces.
  if (first.type != incr) {
    result.status = ClipboardData::Status::Data;
    result.bytes = std::move(first.bytes);
    return result;
  }
  // In pieces: deleting the property (done above) asks for the next one; an empty piece ends.
  std::string whole;
  deadline = Clock::now() + timeout;
  for (;;) {
    XPtr<xcb_generic_event_t> event = next_event(c, deadline);
    if (!event) {
      result.status = ClipboardData::Status::Busy;
      return result;
    }
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
    // Only NEW_VALUE counts: deleting the property raises a DELETE notification on the same
    // window, and that one is skipped.
    if (change->window != window || change->atom != property || change->state != XCB_PROPERTY_NEW_VALUE) continue;
    Property piece = take_property(c, window, property);
    if (!piece.ok) return result;
    if (piece.bytes.empty()) break;
    whole += piece.bytes;
    // Each piece restarts the wait, so timeout limits the gap between pieces, not the whole
    // transfer.
    deadline = Clock::now() + timeout;
  }
  result.status = ClipboardData::Status::Data;
  result.bytes = std::move(whole);
  return result;
}

}  // namespace kova::platform
