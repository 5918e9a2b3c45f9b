#pragma once
// The reference of the benchmarks of kova's windows over the whole screen (the screenshot editor,
// the colour picker): the least a program does to show the screen's frame in a window over all of
// it, on an X connection of its own. It waits the same 220 ms that kova waits for its own windows
// to be gone from the screen, reads the whole screen in one GetImage, dims it as the screenshot
// does when asked (black at 0.45 over it), puts it into a pixmap of the server's and maps an
// override-redirect window over the whole screen with that pixmap as its background: from the map
// on the window shows the frame.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kova::bench {

class BareCover {
 public:
  BareCover() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~BareCover() {
    close();
    xcb_disconnect(c_);
  }
  BareCover(const BareCover&) = delete;
  BareCover& operator=(const BareCover&) = delete;

  // Shows the screen's frame over the whole screen; returns once the map request has been sent.
  void open(bool dim) {
    close();
    std::this_thread::sleep_for(std::chrono::milliseconds(220));
    const std::uint16_t w = screen_->width_in_pixels, h = screen_->height_in_pixels;
    auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0, w, h, ~0u);
    xcb_get_image_reply_t* image = xcb_get_image_reply(c_, cookie, nullptr);
    if (!image) throw std::runtime_error("the screen couldn't be read");
    std::uint8_t* data = xcb_get_image_data(image);
    const int length = xcb_get_image_data_length(image);
    if (dim)
      for (int i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>((data[i] * 140 + 127) / 255);
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, pixmap, screen_->root, w, h);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap, 0, nullptr);
    // In bands that fit the server's longest request.
    const std::size_t stride = static_cast<std::size_t>(length) / h;
    const std::size_t most = std::size_t{4} * xcb_get_maximum_request_length(c_) - 64;
    const int rows = static_cast<int>(std::max<std::size_t>(1, most / stride));
    for (int y = 0; y < h; y += rows) {
      const int n = std::min(rows, h - y);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, static_cast<std::uint16_t>(n), 0,
                    static_cast<std::int16_t>(y), 0, screen_->root_depth, static_cast<std::uint32_t>(stride * n),
                    data + stride * static_cast<std::size_t>(y));
    }
    std::free(image);
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {pixmap, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window_);
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, pixmap);
    xcb_flush(c_);
  }

  void close() {
    if (!window_) return;
    xcb_destroy_window(c_, window_);
    window_ = 0;
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
};

}  // namespace kova::bench
