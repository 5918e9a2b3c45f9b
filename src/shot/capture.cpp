/*
 * Reads, scales and holds screen frames. capture_screen_rect checks sizes, reads a rectangle
 * through the platform layer and passes the RGBA pixels to scale_rgba, whose box filter
 * precomputes a Span per output column and row, averages along rows into a float buffer and then
 * combines those rows downward. capture_virtual_screen is that read for the whole screen at 1:1.
 * capture_bytes puts an 8-byte little-endian size header before the pixels, the same layout that
 * FrameSlot::copy_bytes produces. FrameSlot holds at most one frame under its mutex, either RGBA
 * or raw 32-bit screen words, and captured_frame returns the program's single slot.
 */
#include "shot/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/screen.hpp"

namespace kova::shot {

namespace {
// Least significant byte first whatever the host's byte order: 640 (0x280) is appended as 80 02 00
// 00.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

Bytes capture_bytes(std::uint32_t width, std::uint32_t height, const Bytes& pixels) {
  Bytes out;
  out.reserve(8 + pixels.size());
  put_u32(out, width);
  put_u32(out, height);
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

namespace {

// For each output position along one axis, the source positions it covers and how much of each
// (the weights of one output position add up to 1).
struct Span {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Example: source 5, out 2 gives step 2.5; output 0 covers [0, 2.5) with raw weights 1, 1, 0.5,
// normalised to 0.4, 0.4, 0.2; output 1 covers [2.5, 5) with 0.5, 1, 1, normalised to 0.2, 0.4,
// 0.4.
std::vector<Span> spans(std::uint32_t source, std::uint32_t out) {
  std::vector<Span> result(out);
  const double step = static_cast<double>(source) / out;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double a = o * step;
    const double b = std::min<double>((o + 1) * step, source);
    Span& span = result[o];
    // The min keeps first inside the source when floating-point rounding puts a at or past its
    // end.
    span.first = std::min<std::uint32_t>(static_cast<std::uint32_t>(a), source - 1);
    double total = 0;
    for (std::uint32_t i = span.first; i < source && i < b; ++i) {
      const double w = std::min<double>(i + 1, b) - std::max<double>(i, a);
      span.weights.push_back(static_cast<float>(w));
      total += w;
    }
    // With no positive coverage the span falls back to the pixel at first with full weight, so
    // every span has at least one weight.
    if (span.weights.empty() || total <= 0) {
      span.weights.assign(1, 1.0f);
    } else {
      for (float& w : span.weights) w = static_cast<float>(w / total);
    }
  }
  return result;
}

}  // namespace

Bytes scale_rgba(Bytes source, std::uint32_t width, std::uint32_t height, std::uint32_t out_width,
                 std::uint32_t out_height) {
  // Equal sizes return the buffer untouched, its alpha included; a scaled result always has alpha
  // 255.
  if (width == out_width && height == out_height) return source;
  if (width == 0 || height == 0 || out_width == 0 || out_height == 0) return {};
  // Each output pixel averages the source area under it (partly covered source pixels count by
  // the covered fraction): first along the rows, then down the columns.
  const std::vector<Span> xs = spans(width, out_width);
  const std::vector<Span> ys = spans(height, out_height);
  // Holds height rows of out_width pixels after the horizontal pass, three floats each, because
  // alpha is dropped.
  std::vector<float> rows(static_cast<std::size_t>(height) * out_width * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Source rows are read at 4 bytes per pixel, so source must hold at least width × height × 4
    // bytes.
    const std::uint8_t* src = &source[static_cast<std::size_t>(y) * width * 4];
    float* dst = &rows[static_cast<std::size_t>(y) * out_width * 3];
    for (std::uint32_t ox = 0; ox < out_width; ++ox, dst += 3) {
      const Span& span = xs[ox];
      float r = 0, g = 0, b = 0;
      const std::uint8_t* p = src + static_cast<std::size_t>(span.first) * 4;
      for (float w : span.weights) {
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
        p += 4;
      }
      dst[0] = r;
      dst[1] = g;
      dst[2] = b;
    }
  }
  Bytes out(static_cast<std::size_t>(out_width) * out_height * 4);
  std::vector<float> sum(static_cast<std::size_t>(out_width) * 3);
  for (std::uint32_t oy = 0; oy < out_height; ++oy) {
    const Span& span = ys[oy];
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::size_t k = 0; k < span.weights.size(); ++k) {
      const float w = span.weights[k];
      // A span's weights cover consecutive rows starting at span.first.
      const float* row = &rows[(span.first + k) * out_width * 3];
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += w * row[i];
    }
    std::uint8_t* q = &out[static_cast<std::size_t>(oy) * out_width * 4];
    for (std::uint32_t ox = 0; ox < out_width; ++ox, q += 4) {
      for (int c = 0; c < 3; ++c)
        q[c] = static_cast<std::uint8_t>(std::lround(std::clamp(sum[ox * 3 + c], 0.0f, 255.0f)));
      q[3] = 255;
    }
  }
  return out;
}

Result<Bytes> capture_screen_rect(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                                  std::int32_t out_width, std::int32_t out_height) {
  Result<Bytes> r;
  // Non-positive sizes are rejected before the casts to unsigned further down.
  if (width <= 0 || height <= 0 || out_width <= 0 || out_height <= 0) {
    r.error = kNothingToRead;
    return r;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  const auto bytes_of = [](std::int32_t w, std::int32_t h) {
    return static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4;
  };
  // The read and the scaled frame must each stay within int32 max bytes: 32768 × 16384 × 4 = 2^31
  // is one too many.
  if (bytes_of(out_width, out_height) > kMax || bytes_of(width, height) > kMax) {
    r.error = kScreenNotRead;
    return r;
  }
  platform::ScreenRead read = platform::read_screen(left, top, width, height);
  if (!read.ok()) {
    r.error = kScreenNotRead;
    return r;
  }
  r.value = scale_rgba(std::move(read.rgba), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                       static_cast<std::uint32_t>(out_width), static_cast<std::uint32_t>(out_height));
  return r;
}

Result<ScreenCapture> capture_virtual_screen() {
  Result<ScreenCapture> r;
  const auto size = platform::screen_size();
  if (!size || size->width == 0 || size->height == 0) {
    // A reported size of zero means nothing to read; no size at all means the screen couldn't be
    // read.
    r.error = size ? kNothingToRead : kScreenNotRead;
    return r;
  }
  if (size->width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      size->height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    r.error = kScreenNotRead;
    return r;
  }
  const auto w = static_cast<std::int32_t>(size->width);
  const auto h = static_cast<std::int32_t>(size->height);
  // The output size equals the input size, so scale_rgba hands the pixels back as read.
  Result<Bytes> pixels = capture_screen_rect(0, 0, w, h, w, h);
  if (!pixels.ok()) {
    r.error = pixels.error;
    return r;
  }
  r.value = ScreenCapture{0, 0, CapturedFrame{size->width, size->height, std::move(*pixels.value)}};
  return r;
}

void FrameSlot::store(CapturedFrame frame) {
  // Both members are swapped together, so the slot holds at most one of the two kinds; the
  // displaced values are destroyed with these locals after the lock is released.
  std::optional<CapturedFrame> old_frame(std::move(frame));
  std::optional<platform::ScreenPixels> old_screen;
  {
    std::lock_guard lock(mutex_);
    frame_.swap(old_frame);
    screen_.swap(old_screen);
  }  // the previous pixels are freed outside the lock
}

void FrameSlot::store(platform::ScreenPixels screen) {
  std::optional<CapturedFrame> old_frame;
  std::optional<platform::ScreenPixels> old_screen(std::move(screen));
  {
    std::lock_guard lock(mutex_);
    frame_.swap(old_frame);
    screen_.swap(old_screen);
  }
}

void FrameSlot::clear() {
  std::optional<CapturedFrame> old_frame;
  std::optional<platform::ScreenPixels> old_screen;
  {
    std::lock_guard lock(mutex_);
    frame_.swap(old_frame);
    screen_.swap(old_screen);
  }
}

bool FrameSlot::empty() const {
  std::lock_guard lock(mutex_);
  return !frame_ && !screen_;
}

std::optional<Bytes> FrameSlot::copy_bytes() const {
  std::lock_guard lock(mutex_);
  // An RGBA frame is copied as it is; only the screen-word form needs converting below.
  if (frame_) return capture_bytes(frame_->width, frame_->height, frame_->pixels);
  if (!screen_) return std::nullopt;
  // The words turned into red, green, blue and alpha while they are copied.
  const platform::ScreenPixels& s = *screen_;
  Bytes out = capture_bytes(s.width, s.height, {});
  out.resize(8 + std::size_t{4} * s.width * s.height);
  std::uint8_t* to = out.data() + 8;
  for (std::uint32_t y = 0; y < s.height; ++y) {
    // Rows are stride bytes apart, and only width words of each row are read.
    const std::uint8_t* row = s.data.get() + y * s.stride;
    for (std::uint32_t x = 0; x < s.width; ++x, to += 4) {
      std::uint32_t word;
      std::memcpy(&word, row + std::size_t{4} * x, 4);
      // Each word is read in host order: bits 16–23, 8–15 and 0–7 give red, green and blue, the
      // top byte is ignored and alpha is set to 255.
      to[0] = static_cast<std::uint8_t>(word >> 16);
      to[1] = static_cast<std::uint8_t>(word >> 8);
      to[2] = static_cast<std::uint8_t>(word);
      to[3] = 255;
    }
  }
  return out;
}

FrameSlot& captured_frame() {
  static FrameSlot slot;
  return slot;
}

}  // namespace kova::shot
