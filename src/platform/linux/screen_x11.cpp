// The screen through xcb. Every request whose failure matters is checked and its error taken as a
// value: an X error never ends the program. Each call opens its own connection.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinerama.h>
// xkb.h names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "platform/screen.hpp"

namespace kova::platform {

namespace {

// Deleter that releases with std::free, which is how xcb replies and error structures are
// released; XPtr owns one such pointer and frees it when it goes out of scope.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter<T>>;

// Pairs an xcb connection with the screen the display name selects. Check ok() before touching
// screen, because a failed connect leaves screen null. The destructor disconnects c whenever it is
// set, since xcb_connect hands back a connection object even when it fails.
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;

  Connection() {
    int number = 0;
    // With a null name xcb reads DISPLAY; number receives the screen that name asks for, so ":0.1"
    // gives 1.
    c = xcb_connect(nullptr, &number);
    if (xcb_connection_has_error(c)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps the roots iterator to that screen; if the setup lists fewer screens, rem runs out and
    // screen stays null, so ok() is false.
    for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) screen = it.data;
  }
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Turns false as well when a working connection later breaks, which is what the kept read
  // connection tests for before reuse.
  bool ok() const { return c && !xcb_connection_has_error(c) && screen; }
  // DISPLAY is named only when set and non-empty: with ":0" the text is "Couldn't open the X
  // display :0.", and with it unset just "Couldn't open the X display."
  std::string why() const {
    const char* display = std::getenv("DISPLAY");
    return std::string("Couldn't open the X display") + (display && *display ? std::string(" ") + display : "") + ".";
  }
};

// Names the numeric error and major opcode, the only parts of the error used here.
std::string x_error_text(const xcb_generic_error_t* e) {
  return "X error " + std::to_string(e->error_code) + " (request " + std::to_string(e->major_code) + ")";
}

// A missing reply yields XCB_ATOM_NONE, which every caller tests for before using the atom.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
  XPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// One WINDOW value of a window's property, or nullopt when the property is absent or malformed.
std::optional<xcb_window_t> window_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  // Asks for one 32-bit unit of type WINDOW; a property of another type comes back without a
  // value, so the length check below rejects it.
  auto cookie = xcb_get_property(c, 0, window, property, XCB_ATOM_WINDOW, 0, 1);
  XPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  xcb_window_t value = 0;
  // Copied out of the reply, which is freed when this function returns.
  std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
  return value;
}

// How the server lays out the pixels of a Z-format image of the root window.
struct PixelLayout {
  // Taken from the setup's pixmap format whose depth is the root depth; stays 0 when none matches.
  int bits_per_pixel = 0;
  // The server's image byte order, applied when bytes are assembled into a pixel value.
  bool msb_first = false;
  // Channel masks of the root visual; a zero mask makes root_layout refuse the layout.
  std::uint32_t red = 0, green = 0, blue = 0;
};

// Reads the root depth's bits per pixel and the root visual's masks from the setup, with no round
// trip. Only 16, 24 or 32 bpp with three non-zero masks is accepted, so channel() never sees a
// zero mask.
std::optional<PixelLayout> root_layout(xcb_connection_t* c, const xcb_screen_t* screen) {
  PixelLayout layout;
  const xcb_setup_t* setup = xcb_get_setup(c);
  layout.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) layout.bits_per_pixel = f.data->bits_per_pixel;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    if (d.data->depth != screen->root_depth) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      layout.red = v.data->red_mask;
      layout.green = v.data->green_mask;
      layout.blue = v.data->blue_mask;
    }
  }
  const int bpp = layout.bits_per_pixel;
  if ((bpp != 16 && bpp != 24 && bpp != 32) || !layout.red || !layout.green || !layout.blue) return std::nullopt;
  return layout;
}

// Scales the masked field to 0..255 with rounding. With mask 0xf800, shift is 11 and max 31: value
// 31 gives (7905+15)/31 = 255, and value 16 gives (4080+15)/31 = 132. An 8-bit field is taken as
// it is. The mask must be non-zero, which root_layout ensures.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
  const int shift = std::countr_zero(mask);
  const std::uint32_t max = mask >> shift;
  const std::uint32_t value = (pixel & mask) >> shift;
  return static_cast<std::uint8_t>(max == 255 ? value : (value * 255 + max / 2) / max);
}

// Converts rows of the server's image into RGBA rows (alpha 255) at out (stride out_stride).
void convert_rows(const PixelLayout& layout, const std::uint8_t* data, std::size_t stride, int width, int rows,
                  std::uint8_t* out, std::size_t out_stride) {
  // Whole bytes per pixel; 24 bpp packs 3 bytes, and bpp values that are not multiples of 8 never
  // reach here.
  const int bytes = layout.bits_per_pixel / 8;
  // For 32-bit LSB-first pixels with red in the third byte, memory holds blue, green, red, pad, so
  // swapping bytes 0 and 2 yields RGBA with no per-channel scaling.
  const bool bgrx = layout.bits_per_pixel == 32 && !layout.msb_first && layout.red == 0xff0000 &&
                    layout.green == 0xff00 && layout.blue == 0xff;
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* src = data + static_cast<std::size_t>(y) * stride;
    std::uint8_t* dst = out + static_cast<std::size_t>(y) * out_stride;
    if (bgrx) {
      for (int x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
      continue;
    }
    for (int x = 0; x < width; ++x, src += bytes, dst += 4) {
      std::uint32_t pixel = 0;
      for (int b = 0; b < bytes; ++b) {
        // Builds the pixel value in the server's byte order. For 16 bpp, bytes 0x12 0x34 give
        // 0x3412 when LSB first and 0x1234 when MSB first.
        const int shift = layout.msb_first ? 8 * (bytes - 1 - b) : 8 * b;
        pixel |= static_cast<std::uint32_t>(src[b]) << shift;
      }
      dst[0] = channel(pixel, layout.red);
      dst[1] = channel(pixel, layout.green);
      dst[2] = channel(pixel, layout.blue);
      dst[3] = 255;
    }
  }
}

// The root window's pixel layout on a working connection; nullopt with the reason in `error`.
std::optional<PixelLayout> usable_layout(const Connection& x, std::string& error) {
  // On a broken connection, error carries the DISPLAY text from why().
  if (!x.ok()) {
    error = x.why();
    return std::nullopt;
  }
  auto layout = root_layout(x.c, x.screen);
  if (!layout) error = "The screen's pixel format is not supported.";
  return layout;
}

// Rows per GetImage request, so that one reply stays near 16 MiB.
int band_rows(int width) {
  // Budgets 4 bytes per pixel whatever the server's depth, so a 16 or 24 bpp reply is smaller
  // still. Width 3840 gives 15360 bytes per row and 16777216/15360 = 1092 rows. At least one row
  // is read even when a single row exceeds the budget.
  const long per_row = static_cast<long>(width) * 4;
  return static_cast<int>(std::max<long>(1, (16L << 20) / std::max<long>(1, per_row)));
}

}  // namespace

// A non-empty WAYLAND_DISPLAY wins even when the toolkit reports xcb; otherwise the answer is true
// only for the toolkit platform "xcb".
bool x11_session(std::string_view toolkit_platform) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return false;
  return toolkit_platform == "xcb";
}

namespace {

// Reads keep one connection open: a fresh connection's first large image costs several times
// what the image itself does. It is made again when the display named in the environment
// changes or the connection has failed.
struct ReadConnection {
  // Guards x and display; every read and screen_size holds it for the whole call, so reads never
  // run side by side.
  std::mutex mutex;
  std::unique_ptr<Connection> x;
  // The DISPLAY value x was opened for, compared on each use.
  std::string display;
};

// Declared here so read_screen can use it; it is defined after screen_size.
ScreenRead read_screen_on(Connection& x, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);

// One instance shared by every read, built on first use.
ReadConnection& read_connection() {
  static ReadConnection rc;
  return rc;
}

// Unset and empty DISPLAY both give "", so switching between the two does not rebuild the
// connection.
std::string display_name() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// The kept connection, made again when needed (call with the lock held).
Connection& usable_read_connection(ReadConnection& rc) {
  // The old connection is dropped first, so it disconnects before the new one opens. The new one
  // may itself have failed; callers test ok() or let the read report why.
  const std::string display = display_name();
  if (!rc.x || !rc.x->ok() || rc.display != display) {
    rc.x.reset();
    rc.x = std::make_unique<Connection>();
    rc.display = display;
  }
  return *rc.x;
}

// A read on the kept connection; when that connection was lost (the server went away since),
// once more on a new one.
template <class Read>
auto on_kept_connection(Read read) {
  // The retry happens only when the read failed and the connection itself is broken. A failure on
  // a healthy connection, such as an unsupported pixel format or a zero-size rectangle, is
  // returned as it is. Read must return a type with ok().
  ReadConnection& rc = read_connection();
  std::lock_guard lock(rc.mutex);
  auto result = read(usable_read_connection(rc));
  if (!result.ok() && !rc.x->ok()) {
    rc.x.reset();
    result = read(usable_read_connection(rc));
  }
  return result;
}

}  // namespace

// Fills the rectangle given in root coordinates; any part off the screen stays opaque black.
ScreenRead read_screen(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  return on_kept_connection([&](Connection& x) { return read_screen_on(x, left, top, width, height); });
}

// Up to two tries, as on_kept_connection does, written out because the size is read directly. A
// connection that can't even open ends the call at once with its reason. A failed geometry request
// drops the connection and retries once on a fresh one.
std::optional<ScreenSize> screen_size(std::string* error) {
  ReadConnection& rc = read_connection();
  std::lock_guard lock(rc.mutex);
  XPtr<xcb_get_geometry_reply_t> geometry;
  for (int attempt = 0; attempt < 2 && !geometry; ++attempt) {
    Connection& x = usable_read_connection(rc);
    if (!x.ok()) {
      if (error) *error = x.why();
      // Dropped so the next call opens anew rather than reusing the failed object.
      rc.x.reset();
      return std::nullopt;
    }
    // The root window's size as the server has it now (it changes when monitors do).
    geometry.reset(xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, x.screen->root), nullptr));
    if (!geometry) rc.x.reset();  // a lost connection: once more on a new one
  }
  if (!geometry) {
    if (error) *error = "The screen's size couldn't be read.";
    // Dropped as well, so the next call starts from a new connection.
    rc.x.reset();
    return std::nullopt;
  }
  return ScreenSize{geometry->width, geometry->height};
}

namespace {
// Validates the size, fills black, clips the rectangle to the root's current size, then reads the
// visible part in bands. Each band is converted into its place in the caller's rectangle. Any
// error clears the pixels, so a caller never gets a half-filled image with an error.
ScreenRead read_screen_on(Connection& x, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  ScreenRead result;
  if (width <= 0 || height <= 0) {
    result.error = "Nothing to read.";
    return result;
  }
  // A 100 by 50 rectangle needs 20000 bytes. 30000 by 20000 needs 2.4 billion, which is above the
  // int32 limit and refused before allocating.
  const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    result.error = "The rectangle is too large to read.";
    return result;
  }
  const auto layout = usable_layout(x, result.error);
  if (!layout) return result;
  // Black, opaque everywhere; the part that lies on the screen is read over it.
  result.rgba.assign(count, 0);
  for (std::size_t i = 3; i < result.rgba.size(); i += 4) result.rgba[i] = 255;
  // Negative left or top is clipped to 0. The 64-bit math keeps left + width from overflowing near
  // the int32 limit.
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  XPtr<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, x.screen->root), nullptr));
  if (!root) {
    result.rgba.clear();
    result.error = "The screen's size couldn't be read.";
    return result;
  }
  // For left -10, width 100 on a 1920-wide root: x0 is 0 and x1 is 90, so 90 columns are read and
  // placed from column 10 of the output.
  const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(left) + width, root->width);
  const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(top) + height, root->height);
  // A rectangle wholly off the screen returns all black with no error.
  if (x0 >= x1 || y0 >= y1) return result;
  const int w = static_cast<int>(x1 - x0);
  const std::size_t out_stride = static_cast<std::size_t>(width) * 4;
  const int step = band_rows(w);
  for (std::int64_t y = y0; y < y1; y += step) {
    const int rows = static_cast<int>(std::min<std::int64_t>(step, y1 - y));
    auto cookie = xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.screen->root, static_cast<std::int16_t>(x0),
                                static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                                static_cast<std::uint16_t>(rows), ~0u);
    xcb_generic_error_t* raw_error = nullptr;
    // The error, if any, is owned below so it is freed on every path.
    XPtr<xcb_get_image_reply_t> reply(xcb_get_image_reply(x.c, cookie, &raw_error));
    XPtr<xcb_generic_error_t> error(raw_error);
    if (!reply) {
      result.rgba.clear();
      result.error = error ? x_error_text(error.get()) : "The display connection was lost.";
      return result;
    }
    const int length = xcb_get_image_data_length(reply.get());
    // Dividing the data length by the rows includes the server's scanline padding. A 10-pixel row
    // at 24 bpp needs 240 bits (30 bytes), so a padded stride of 32 passes.
    const std::size_t stride = static_cast<std::size_t>(length) / static_cast<std::size_t>(rows);
    if (stride * 8 < static_cast<std::size_t>(w) * static_cast<std::size_t>(layout->bits_per_pixel)) {
      result.rgba.clear();
      result.error = "The screen's answer was shorter than asked.";
      return result;
    }
    // Skips (y - top) output rows and (x0 - left) pixels, the part of the rectangle that lies
    // above or left of the screen.
    std::uint8_t* out =
        result.rgba.data() + static_cast<std::size_t>(y - top) * out_stride + static_cast<std::size_t>(x0 - left) * 4;
    convert_rows(*layout, xcb_get_image_data(reply.get()), stride, w, rows, out, out_stride);
  }
  return result;
}
}  // namespace

namespace {
// The toolkit's word for a pixel of the server's image: 0xffRRGGBB.
void words_from_rows(const PixelLayout& layout, const std::uint8_t* data, std::size_t stride, std::uint32_t width,
                     std::uint32_t rows, std::uint32_t* out) {
  // The general path, scaling each channel with channel() as convert_rows does but packing words
  // instead of bytes.
  const int bytes = layout.bits_per_pixel / 8;
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* src = data + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < width; ++x, src += bytes) {
      std::uint32_t pixel = 0;
      for (int b = 0; b < bytes; ++b) {
        const int shift = layout.msb_first ? 8 * (bytes - 1 - b) : 8 * b;
        pixel |= static_cast<std::uint32_t>(src[b]) << shift;
      }
      *out++ = 0xff000000u | std::uint32_t{channel(pixel, layout.red)} << 16 |
               std::uint32_t{channel(pixel, layout.green)} << 8 | channel(pixel, layout.blue);
    }
  }
}

// Reads the whole root in one GetImage, without bands, on the kept connection. result.data either
// aliases the reply itself, when its words are already the toolkit's format apart from alpha, or a
// new tightly packed buffer. Width and height are set only once the reply has passed its checks.
ScreenPixels read_whole_screen_on(Connection& x) {
  ScreenPixels result;
  const auto layout = usable_layout(x, result.error);
  if (!layout) return result;
  XPtr<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, x.screen->root), nullptr));
  if (!root) {
    result.error = "The screen's size couldn't be read.";
    return result;
  }
  if (root->width == 0 || root->height == 0) {
    result.error = "Nothing to read.";
    return result;
  }
  auto cookie = xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.screen->root, 0, 0, root->width, root->height, ~0u);
  xcb_generic_error_t* raw_error = nullptr;
  // Shared rather than unique, so result.data can alias this buffer and keep it alive after
  // return.
  std::shared_ptr<xcb_get_image_reply_t> reply(xcb_get_image_reply(x.c, cookie, &raw_error),
                                               FreeDeleter<xcb_get_image_reply_t>());
  XPtr<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    result.error = error ? x_error_text(error.get()) : "The display connection was lost.";
    return result;
  }
  const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  // Includes row padding, as in read_screen_on.
  const std::size_t stride = length / root->height;
  if (stride * 8 < static_cast<std::size_t>(root->width) * static_cast<std::size_t>(layout->bits_per_pixel)) {
    result.error = "The screen's answer was shorter than asked.";
    return result;
  }
  result.width = root->width;
  result.height = root->height;
  std::uint8_t* data = xcb_get_image_data(reply.get());
  const bool native_words = layout->bits_per_pixel == 32 && layout->red == 0xff0000 && layout->green == 0xff00 &&
                            layout->blue == 0xff && layout->msb_first == (std::endian::native == std::endian::big);
  // The stride and alignment checks allow the buffer to be used as a uint32 array.
  if (native_words && stride % 4 == 0 && reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint32_t) == 0) {
    // The server's answer is the picture already: only the pad byte becomes opaque, in place.
    auto* words = reinterpret_cast<std::uint32_t*>(data);
    // Padding words are included: stride/4 words per row times every row.
    const std::size_t count = stride / 4 * root->height;
    for (std::size_t i = 0; i < count; ++i) words[i] |= 0xff000000u;
    result.stride = stride;
    // Aliasing constructor: the pointer is data, and the lifetime is the reply's.
    result.data = std::shared_ptr<std::uint8_t>(reply, data);
    return result;
  }
  // The fallback packs rows tightly, width times 4 bytes.
  result.stride = static_cast<std::size_t>(root->width) * 4;
  std::shared_ptr<std::uint32_t[]> words(new std::uint32_t[static_cast<std::size_t>(root->width) * root->height]);
  words_from_rows(*layout, data, stride, root->width, root->height, words.get());
  // The byte pointer shares ownership of the word array, so the array lives as long as data.
  result.data = std::shared_ptr<std::uint8_t>(words, reinterpret_cast<std::uint8_t*>(words.get()));
  return result;
}
}  // namespace

// Retried once on a new connection when the kept one was lost.
ScreenPixels read_whole_screen() { return on_kept_connection(read_whole_screen_on); }

// Uses a connection of its own for each call. It trusts _NET_ACTIVE_WINDOW only when a window
// manager proves it is present. Otherwise it takes the input focus and climbs to the top-level
// window that holds it.
std::optional<std::uint32_t> front_window(std::string* error) {
  Connection x;
  if (!x.ok()) {
    if (error) *error = x.why();
    return std::nullopt;
  }
  const xcb_window_t root = x.screen->root;
  // A window manager that follows the desktop conventions names itself on the root window, and
  // its check window names itself again; only then is _NET_ACTIVE_WINDOW its word.
  const xcb_atom_t check = intern(x.c, "_NET_SUPPORTING_WM_CHECK");
  const xcb_atom_t active = intern(x.c, "_NET_ACTIVE_WINDOW");
  // If either atom can't be interned, the input focus is used instead.
  if (check != XCB_ATOM_NONE && active != XCB_ATOM_NONE) {
    const auto wm = window_property(x.c, root, check);
    // The check window must name itself; a stale root property whose window no longer carries it
    // fails here and falls through to the focus.
    if (wm && *wm && window_property(x.c, *wm, check) == wm) {
      const auto value = window_property(x.c, root, active);
      // A conforming window manager that reports no active window gives nullopt, with no fallback
      // to the focus.
      if (!value || *value == XCB_WINDOW_NONE) return std::nullopt;
      return *value;
    }
  }
  XPtr<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr));
  if (!focus) return std::nullopt;
  xcb_window_t window = focus->focus;
  // These focus values name no window to climb from.
  if (window == XCB_WINDOW_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root) return std::nullopt;
  // Up to the child of the root that holds the focus window.
  for (int depth = 0; depth < 64; ++depth) {
    XPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, window), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) return window;
    window = tree->parent;
  }
  return std::nullopt;
}

// Translates the window's (0,0) into root coordinates. Any failure, such as a window that no
// longer exists, gives nullopt; the error reply is freed by its XPtr.
std::optional<ScreenPoint> window_origin(std::uint32_t window) {
  Connection x;
  if (!x.ok()) return std::nullopt;
  auto cookie = xcb_translate_coordinates(x.c, window, x.screen->root, 0, 0);
  XPtr<xcb_generic_error_t> error;
  xcb_generic_error_t* raw = nullptr;
  XPtr<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(x.c, cookie, &raw));
  error.reset(raw);
  if (!reply) return std::nullopt;
  return ScreenPoint{reply->dst_x, reply->dst_y};
}

// nullopt also when the pointer is on another screen of the display.
std::optional<ScreenPoint> pointer_position() {
  Connection x;
  if (!x.ok()) return std::nullopt;
  XPtr<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(x.c, xcb_query_pointer(x.c, x.screen->root), nullptr));
  if (!reply || !reply->same_screen) return std::nullopt;
  return ScreenPoint{reply->root_x, reply->root_y};
}

// Finds the index of this connection's screen among the setup's roots; screen 0 gives the
// selection "_NET_WM_CM_S0". The answer is whether any client owns that selection.
bool compositing_manager_running() {
  Connection x;
  if (!x.ok()) return false;
  int number = 0;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x.c));
  for (; it.rem && it.data != x.screen; xcb_screen_next(&it)) ++number;
  const xcb_atom_t selection = intern(x.c, "_NET_WM_CM_S" + std::to_string(number));
  if (selection == XCB_ATOM_NONE) return false;
  XPtr<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(x.c, xcb_get_selection_owner(x.c, selection), nullptr));
  return owner && owner->owner != XCB_WINDOW_NONE;
}

// Asks the window manager, through a client message to the root, to make the window's fullscreen
// area span the extreme monitors. It does nothing without Xinerama or with fewer than two
// monitors, and nothing waits for the request to be honoured.
void span_all_monitors(std::uint32_t window) {
  Connection x;
  if (!x.ok()) return;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x.c, &xcb_xinerama_id);
  if (!ext || !ext->present) return;
  XPtr<xcb_xinerama_query_screens_reply_t> screens(
      xcb_xinerama_query_screens_reply(x.c, xcb_xinerama_query_screens(x.c), nullptr));
  if (!screens) return;
  const int n = xcb_xinerama_query_screens_screen_info_length(screens.get());
  if (n < 2) return;
  const xcb_xinerama_screen_info_t* info = xcb_xinerama_query_screens_screen_info(screens.get());
  // The monitors whose edges are the topmost, bottommost, leftmost and rightmost.
  int top = 0, bottom = 0, left = 0, right = 0;
  // Strict comparisons keep the lower index on ties. Two 1920-wide monitors at x 0 and 1920, both
  // at y 0, give top 0, bottom 0, left 0, right 1.
  for (int i = 1; i < n; ++i) {
    if (info[i].y_org < info[top].y_org) top = i;
    if (info[i].y_org + info[i].height > info[bottom].y_org + info[bottom].height) bottom = i;
    if (info[i].x_org < info[left].x_org) left = i;
    if (info[i].x_org + info[i].width > info[right].x_org + info[right].width) right = i;
  }
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = intern(x.c, "_NET_WM_FULLSCREEN_MONITORS");
  event.data.data32[0] = static_cast<std::uint32_t>(top);
  event.data.data32[1] = static_cast<std::uint32_t>(bottom);
  event.data.data32[2] = static_cast<std::uint32_t>(left);
  event.data.data32[3] = static_cast<std::uint32_t>(right);
  event.data.data32[4] = 1;  // source: a normal application
  // A root message with these masks is how a window manager receives the request; the flush sends
  // it before the connection closes on return.
  xcb_send_event(x.c, 0, x.screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(x.c);
}

namespace {

constexpr std::uint32_t kKeysymNumLock = 0xff7f;
constexpr std::uint32_t kKeysymScrollLock = 0xff14;

// The keycodes whose first symbol is the keysym.
std::vector<xcb_keycode_t> keycodes_of(xcb_connection_t* c, std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode;
  // With keycodes 8 to 255 the count is 248, which fits the 8-bit request field.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto cookie = xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count));
  XPtr<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(c, cookie, nullptr));
  std::vector<xcb_keycode_t> out;
  if (!reply || reply->keysyms_per_keycode == 0) return out;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int per = reply->keysyms_per_keycode;
  // Bounded by count as well, so a reply longer than asked for is not walked past the keycode
  // range.
  const int n = xcb_get_keyboard_mapping_keysyms_length(reply.get()) / per;
  for (int i = 0; i < n && i < count; ++i)
    if (syms[i * per] == keysym) out.push_back(static_cast<xcb_keycode_t>(first + i));
  return out;
}

// The modifier bit that a key symbol's keys are mapped to (0 when they are none).
std::uint16_t modifier_mask_of(xcb_connection_t* c, std::uint32_t keysym) {
  const auto codes = keycodes_of(c, keysym);
  if (codes.empty()) return 0;
  XPtr<xcb_get_modifier_mapping_reply_t> reply(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
  if (!reply) return 0;
  const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply.get());
  const int per = reply->keycodes_per_modifier;
  for (int m = 0; m < 8; ++m)
    for (int k = 0; k < per; ++k)
      if (std::find(codes.begin(), codes.end(), map[m * per + k]) != codes.end())
        return static_cast<std::uint16_t>(1u << m);
  return 0;
}

// Asks the server to report a held key as presses only, with one release at the end.
bool detectable_auto_repeat(xcb_connection_t* c) {
  XPtr<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  if (!use || !use->supported) return false;
  const std::uint32_t bit = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  auto cookie = xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, bit, bit, 0, 0, 0);
  XPtr<xcb_xkb_per_client_flags_reply_t> reply(xcb_xkb_per_client_flags_reply(c, cookie, nullptr));
  return reply && (reply->value & bit);
}

// Owns the connection that holds the grabs, so the grabs last exactly as long as the object. A
// thread waits on that connection and on an eventfd. The destructor signals the eventfd, joins the
// thread, and only then ungrabs on the same connection.
class XGlobalKey final : public GlobalKey {
 public:
  XGlobalKey(std::unique_ptr<Connection> x, std::vector<xcb_keycode_t> codes, std::vector<std::uint16_t> masks,
             bool detectable, Handler handler)
      : x_(std::move(x)),
        codes_(std::move(codes)),
        masks_(std::move(masks)),
        detectable_(detectable),
        handler_(std::move(handler)) {
    // Created before the thread starts, since loop() polls it from the first pass.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }

  // Writing to the eventfd wakes the poll. The join comes before the close and the ungrabs, so the
  // loop no longer uses either when they go.
  ~XGlobalKey() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    for (xcb_keycode_t code : codes_)
      for (std::uint16_t mask : masks_) xcb_ungrab_key(x_->c, code, x_->screen->root, mask);
    xcb_flush(x_->c);
  }

 private:
  // Press and release events share the layout of detail, so one cast serves both.
  bool ours(const xcb_generic_event_t* e) const {
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(e);
    return std::find(codes_.begin(), codes_.end(), key->detail) != codes_.end();
  }

  void handle(xcb_generic_event_t* e) {
    // The 0x7f mask clears the flag that marks events delivered through SendEvent.
    const std::uint8_t type = e->response_type & 0x7f;
    if ((type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) || !ours(e)) return;
    if (type == XCB_KEY_PRESS) {
      handler_(Event::Press);
      return;
    }
    if (!detectable_) {
      // Without detectable repeat the server sends a release and a press with the same time for
      // each repeat; such a pair is no release at all.
      const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(e);
      // Takes an already-queued event without waiting. If the matching press has not arrived yet,
      // the release is reported as real.
      XPtr<xcb_generic_event_t> next(xcb_poll_for_event(x_->c));
      if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS && ours(next.get()) &&
          reinterpret_cast<const xcb_key_press_event_t*>(next.get())->time == release->time) {
        // A repeat is reported as another Press, matching what detectable repeat would deliver.
        handler_(Event::Press);
        return;
      }
      handler_(Event::Release);
      // The event taken for the peek is handled now, so it is not lost.
      if (next) handle(next.get());
      return;
    }
    handler_(Event::Release);
  }

  // Drains every queued event, returns once the connection has broken, then blocks until the X
  // socket or the stop eventfd is readable. A failed poll, such as one interrupted by a signal,
  // just loops again.
  void loop() {
    const int fd = xcb_get_file_descriptor(x_->c);
    for (;;) {
      while (XPtr<xcb_generic_event_t> e{xcb_poll_for_event(x_->c)}) handle(e.get());
      if (xcb_connection_has_error(x_->c)) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
    }
  }

  std::unique_ptr<Connection> x_;
  std::vector<xcb_keycode_t> codes_;
  // Lock-modifier combinations grabbed for each keycode, kept for the ungrab.
  std::vector<std::uint16_t> masks_;
  // Whether the server folds repeats; when false, handle() pairs each release with the next press.
  bool detectable_ = false;
  Handler handler_;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace

// Connects, resolves the keysym to keycodes, and grabs each keycode under each lock combination.
// Every grab is checked. If any fails, the grabs that succeeded are undone and the first error is
// reported. On success the key object takes the connection and its grabs.
GlobalKey::Start GlobalKey::take(std::uint32_t keysym, Handler handler) {
  Start start;
  auto x = std::make_unique<Connection>();
  if (!x->ok()) {
    start.outcome = Outcome::NoDisplay;
    start.detail = x->why();
    return start;
  }
  const auto codes = keycodes_of(x->c, keysym);
  if (codes.empty()) {
    start.outcome = Outcome::NoKey;
    start.detail = "The keyboard has no such key.";
    return start;
  }
  // Every combination of the three locks, each once (a lock that is no modifier adds nothing).
  const std::uint16_t locks[] = {modifier_mask_of(x->c, kKeysymNumLock), XCB_MOD_MASK_LOCK,
                                 modifier_mask_of(x->c, kKeysymScrollLock)};
  std::set<std::uint16_t> combos;
  for (int bits = 0; bits < 8; ++bits) {
    std::uint16_t mask = 0;
    for (int i = 0; i < 3; ++i)
      if (bits & (1 << i)) mask |= locks[i];
    combos.insert(mask);
  }
  const std::vector<std::uint16_t> masks(combos.begin(), combos.end());
  const bool detectable = detectable_auto_repeat(x->c);
  std::vector<std::pair<xcb_keycode_t, std::uint16_t>> taken;
  std::string failure;
  for (xcb_keycode_t code : codes)
    for (std::uint16_t mask : masks) {
      auto cookie =
          xcb_grab_key_checked(x->c, 0, x->screen->root, mask, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      // Waits for this grab's result, so each failure is known before the next grab.
      XPtr<xcb_generic_error_t> error(xcb_request_check(x->c, cookie));
      if (error) {
        // Only the first error is kept for the report.
        if (failure.empty()) failure = x_error_text(error.get());
      } else {
        taken.emplace_back(code, mask);
      }
    }
  if (!failure.empty()) {
    for (auto [code, mask] : taken) xcb_ungrab_key(x->c, code, x->screen->root, mask);
    xcb_flush(x->c);
    start.outcome = Outcome::HeldByOther;
    start.detail = failure;
    return start;
  }
  start.outcome = Outcome::Taken;
  // codes and masks are const, so they are copied into the key.
  start.key.reset(new XGlobalKey(std::move(x), codes, masks, detectable, std::move(handler)));
  return start;
}

}  // namespace kova::platform
