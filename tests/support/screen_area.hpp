#pragma once
// A part of the X screen's pixels, read straight from the server (GetImage of the root window on
// a connection of the reader's own): quick enough to follow what a window shows from one moment
// to the next, where screen_image() runs a program each time. A test that includes it links xcb.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kova::test {

class ScreenArea {
 public:
  ScreenArea() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~ScreenArea() { xcb_disconnect(connection_); }
  ScreenArea(const ScreenArea&) = delete;
  ScreenArea& operator=(const ScreenArea&) = delete;

  // The pixels of the area as 0xRRGGBB words, rows top-down; empty, with the reason in *why,
  // when it can't be read (a screen whose pixels are not 24-bit colours in 32-bit words, lowest byte first).
  std::vector<std::uint32_t> read(int x, int y, int width, int height, std::string* why = nullptr) {
    const auto fail = [why](const char* reason) {
      if (why) *why = reason;
      return std::vector<std::uint32_t>{};
    };
    if (xcb_connection_has_error(connection_)) return fail("no connection to the X server");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    xcb_get_image_reply_t* reply =
        xcb_get_image_reply(connection_,
                            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u),
                            nullptr);
    if (!reply) return fail("GetImage failed");
    std::vector<std::uint32_t> pixels;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if ((reply->depth == 24 || reply->depth == 32) &&
        xcb_get_setup(connection_)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
        static_cast<std::size_t>(xcb_get_image_data_length(reply)) == count * 4) {
      pixels.resize(count);
      std::memcpy(pixels.data(), xcb_get_image_data(reply), count * 4);
      for (std::uint32_t& p : pixels) p &= 0xffffffu;
    }
    std::free(reply);
    if (pixels.empty()) return fail("the screen's pixels are not 24-bit colours in 32-bit words, lowest byte first");
    return pixels;
  }

 private:
  xcb_connection_t* connection_;
};

}  // namespace kova::test
