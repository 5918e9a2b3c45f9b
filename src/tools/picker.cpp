/*
 * Helpers of the colour picker without Qt: hex text, turning RGBA bytes into a frame of 0xffRRGGBB
 * words, sampling an 11 × 11 grid from such a frame, and two process-wide holders guarded by
 * mutexes. PickerFrame keeps at most one frame, which grid and copy read under its lock;
 * RecentColours keeps the run's colour strings.
 */
#include "tools/picker.hpp"

#include <algorithm>
#include <cstring>

namespace kova::tools {

std::string colour_text(Rgb colour) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "#";
  for (std::uint8_t v : {colour.r, colour.g, colour.b}) {
    // High nibble, then low nibble: Rgb{255, 128, 0} gives "#FF8000".
    text.push_back(kDigits[v >> 4]);
    text.push_back(kDigits[v & 0x0F]);
  }
  return text;
}

ScreenFrame frame_from_rgba(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height,
                            const std::vector<std::uint8_t>& rgba) {
  const std::size_t count = static_cast<std::size_t>(width) * height;
  // Zero-filled, so pixels that rgba is too short to cover stay all-zero words; the fourth byte of
  // each RGBA pixel is ignored and alpha is forced to 0xff.
  std::shared_ptr<std::uint32_t[]> words(new std::uint32_t[count]());
  for (std::size_t i = 0; i < count && i * 4 + 2 < rgba.size(); ++i)
    words[i] = 0xff000000u | std::uint32_t{rgba[i * 4]} << 16 | std::uint32_t{rgba[i * 4 + 1]} << 8 | rgba[i * 4 + 2];
  // The aliasing shared_ptr points at the bytes but shares ownership of the word array, which is
  // freed with delete[] once the last copy goes.
  return ScreenFrame{left,
                     top,
                     width,
                     height,
                     static_cast<std::size_t>(width) * 4,
                     std::shared_ptr<std::uint8_t>(words, reinterpret_cast<std::uint8_t*>(words.get()))};
}

std::array<Rgb, kPickerCells> grid_around(const ScreenFrame& frame, std::int32_t x, std::int32_t y) {
  std::array<Rgb, kPickerCells> grid{};
  if (!frame.pixels) return grid;
  const std::int64_t half = kPickerSide / 2;
  for (int row = 0; row < kPickerSide; ++row) {
    for (int col = 0; col < kPickerSide; ++col) {
      // 64-bit sums keep large coordinates from overflowing. Example: x = 2 with the frame's left
      // at 0 gives fx = -3 for column 0, so columns 0–2 stay black.
      const std::int64_t fx = std::int64_t{x} - half + col - frame.left;
      const std::int64_t fy = std::int64_t{y} - half + row - frame.top;
      if (fx < 0 || fy < 0 || fx >= frame.width || fy >= frame.height) continue;
      std::uint32_t word = 0;
      // memcpy reads the word without needing the byte pointer to be aligned.
      std::memcpy(&word,
                  frame.pixels.get() + static_cast<std::size_t>(fy) * frame.stride + static_cast<std::size_t>(fx) * 4,
                  sizeof word);
      grid[static_cast<std::size_t>(row * kPickerSide + col)] = Rgb{
          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    }
  }
  return grid;
}

fw::Json picker_sample(const std::array<Rgb, kPickerCells>& grid, std::int32_t x, std::int32_t y) {
  fw::Json cells = fw::Json::array();
  for (const Rgb& c : grid) cells.push_back(colour_text(c));
  // Index 60 (row 5, column 5) is the centre cell, the pixel at (x, y).
  return fw::Json{
      {"grid", cells}, {"hex", colour_text(grid[kPickerCells / 2])}, {"size", kPickerSide}, {"x", x}, {"y", y}};
}

void RecentColours::add(const std::string& colour) {
  std::lock_guard lock(mutex_);
  // Removing before inserting at the front moves a repeated colour to the front instead of
  // duplicating it; a ninth entry is cut off.
  colours_.erase(std::remove(colours_.begin(), colours_.end(), colour), colours_.end());
  colours_.insert(colours_.begin(), colour);
  if (colours_.size() > kRecentColours) colours_.resize(kRecentColours);
}

void RecentColours::clear() {
  std::lock_guard lock(mutex_);
  colours_.clear();
}

std::vector<std::string> RecentColours::list() const {
  std::lock_guard lock(mutex_);
  return colours_;
}

RecentColours& recent_colours() {
  static RecentColours r;
  return r;
}

void PickerFrame::store(ScreenFrame frame) {
  std::lock_guard lock(mutex_);
  frame_ = std::move(frame);
}

void PickerFrame::clear() {
  std::lock_guard lock(mutex_);
  frame_.reset();
}

std::optional<std::array<Rgb, kPickerCells>> PickerFrame::grid(std::int32_t x, std::int32_t y) const {
  std::lock_guard lock(mutex_);
  if (!frame_) return std::nullopt;
  return grid_around(*frame_, x, y);
}

std::optional<ScreenFrame> PickerFrame::copy() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

PickerFrame& picker_frame() {
  static PickerFrame f;
  return f;
}

}  // namespace kova::tools
