#include "tools/picker.hpp"

#include <algorithm>

namespace kova::tools {

std::string colour_text(Rgb colour) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "#";
  for (std::uint8_t v : {colour.r, colour.g, colour.b}) {
    text.push_back(kDigits[v >> 4]);
    text.push_back(kDigits[v & 0x0F]);
  }
  return text;
}

std::array<Rgb, kPickerCells> grid_around(const ScreenFrame& frame, std::int32_t x, std::int32_t y) {
  std::array<Rgb, kPickerCells> grid{};
  const std::int64_t half = kPickerSide / 2;
  for (int row = 0; row < kPickerSide; ++row) {
    for (int col = 0; col < kPickerSide; ++col) {
      const std::int64_t fx = std::int64_t{x} - half + col - frame.left;
      const std::int64_t fy = std::int64_t{y} - half + row - frame.top;
      if (fx < 0 || fy < 0 || fx >= frame.width || fy >= frame.height) continue;
      const std::size_t at = (static_cast<std::size_t>(fy) * frame.width + static_cast<std::size_t>(fx)) * 4;
      if (at + 2 >= frame.rgba.size()) continue;
      grid[static_cast<std::size_t>(row * kPickerSide + col)] =
          Rgb{frame.rgba[at], frame.rgba[at + 1], frame.rgba[at + 2]};
    }
  }
  return grid;
}

fw::Json picker_sample(const std::array<Rgb, kPickerCells>& grid, std::int32_t x, std::int32_t y) {
  fw::Json cells = fw::Json::array();
  for (const Rgb& c : grid) cells.push_back(colour_text(c));
  return fw::Json{
      {"grid", cells}, {"hex", colour_text(grid[kPickerCells / 2])}, {"size", kPickerSide}, {"x", x}, {"y", y}};
}

void RecentColours::add(const std::string& colour) {
  std::lock_guard lock(mutex_);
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
