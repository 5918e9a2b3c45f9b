#pragma once
// The colour picker: colour text, the recent colours of the run, the 11 × 11 pixels around the
// cursor taken from a frame of the screen (Qt-free); the window and the commands are
// picker_commands.hpp's.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.hpp"

namespace kova::tools {

inline constexpr int kPickerSide = 11;
inline constexpr std::size_t kPickerCells = kPickerSide * kPickerSide;
inline constexpr std::size_t kRecentColours = 8;
inline constexpr const char* kNoCursor = "No cursor";

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#" and six upper-case hexadecimal digits.
std::string colour_text(Rgb colour);

// A frame of the screen whose top-left pixel lies at screen point (left, top): one 32-bit word
// 0xffRRGGBB a pixel in the machine's byte order (the form the picker's window paints as it is),
// rows top-down `stride` bytes apart. Copies share the pixels.
struct ScreenFrame {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::shared_ptr<std::uint8_t> pixels;
};

// A frame made from RGBA bytes (rows top-down, width × height × 4).
ScreenFrame frame_from_rgba(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height,
                            const std::vector<std::uint8_t>& rgba);

// The 11 × 11 pixels centred on screen point (x, y), top row first; pixels outside the frame are
// black.
std::array<Rgb, kPickerCells> grid_around(const ScreenFrame& frame, std::int32_t x, std::int32_t y);

// PickerSample: {"grid", "hex", "size", "x", "y"}.
fw::Json picker_sample(const std::array<Rgb, kPickerCells>& grid, std::int32_t x, std::int32_t y);

// The recent colours of the run: newest first, no duplicates, at most 8.
class RecentColours {
 public:
  void add(const std::string& colour);
  void clear();
  std::vector<std::string> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> colours_;
};

RecentColours& recent_colours();

// The frame the picker samples, captured before its window is shown; dropped on pick and cancel.
class PickerFrame {
 public:
  void store(ScreenFrame frame);
  void clear();
  // The grid around (x, y), or nullopt when no frame is held.
  std::optional<std::array<Rgb, kPickerCells>> grid(std::int32_t x, std::int32_t y) const;
  // A copy of the frame, or nullopt.
  std::optional<ScreenFrame> copy() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ScreenFrame> frame_;
};

PickerFrame& picker_frame();

}  // namespace kova::tools
