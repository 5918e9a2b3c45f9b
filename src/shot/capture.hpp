#pragma once
// Screen frames: reading a rectangle of the screen (scaled when asked), the raw frame format that
// pages receive, and the one captured frame that a screenshot works on. Qt-free; any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.hpp"

namespace kova::shot {

using Bytes = std::vector<std::uint8_t>;

// A frame in memory: 4 × width × height bytes, rows top-down, red, green, blue, alpha 255.
struct CapturedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;
};

// The whole screen at 1:1, with where it lies (its left and top are 0 on X11).
struct ScreenCapture {
  std::int32_t left = 0;
  std::int32_t top = 0;
  CapturedFrame frame;
};

// A frame or an error sentence.
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

inline constexpr const char* kNothingToRead = "Nothing to read.";
inline constexpr const char* kScreenNotRead = "The screen couldn't be read.";

// CaptureBytes: width and height as unsigned 32-bit little-endian values, then the pixels.
Bytes capture_bytes(std::uint32_t width, std::uint32_t height, const Bytes& pixels);

// Scales RGBA pixels by averaging the source area under each output pixel (a box filter), which
// keeps thin lines and text readable when shrinking. Equal sizes give the source back.
Bytes scale_rgba(Bytes source, std::uint32_t width, std::uint32_t height, std::uint32_t out_width,
                 std::uint32_t out_height);

// Reads the screen rectangle (left, top, width, height) and returns its pixels scaled to
// out_width × out_height. "Nothing to read." when a size is 0 or less; "The screen couldn't be
// read." when the screen can't be read or the frame would not fit in a signed 32-bit byte count.
Result<Bytes> capture_screen_rect(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                                  std::int32_t out_width, std::int32_t out_height);

// The whole screen, unscaled.
Result<ScreenCapture> capture_virtual_screen();

// The one captured frame of the program, behind its own lock: RGBA pixels, or the screen as the
// server sent it (0xffRRGGBB words, which the window paints as they are), turned into RGBA only
// when a copy is made.
class FrameSlot {
 public:
  void store(CapturedFrame frame);
  void store(platform::ScreenPixels screen);
  void clear();
  bool empty() const;
  // A CaptureBytes copy of the frame; nullopt when there is none. The frame stays.
  std::optional<Bytes> copy_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CapturedFrame> frame_;
  std::optional<platform::ScreenPixels> screen_;
};

FrameSlot& captured_frame();

}  // namespace kova::shot
