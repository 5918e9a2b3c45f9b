#pragma once
// The app icon's tint and badge, drawn pixel by pixel: the 32 x 32 badges (a red disc with the
// unread count, or a white disc with a coloured centre for the rain state), the tint of the
// application icon, and the two states the portal page sets through set_unread, set_rain and
// set_scheme. The desktop here has no taskbar overlay, so the badge is drawn into the bottom
// right quarter of the icon that the window and the tray show (compose_app_icon).
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace kova {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

inline constexpr Colour kBadgeRed{255, 69, 58};
inline constexpr Colour kWhite{255, 255, 255};
inline constexpr Colour kRainTomorrow{169, 139, 255};
inline constexpr Colour kRainToday{77, 163, 255};

// Side of the badge pictures, in pixels.
inline constexpr int kBadgeSize = 32;

using Pixel = std::array<std::uint8_t, 4>;  // red, green, blue, alpha

// A picture with one byte a channel, 4 bytes a pixel (RGBA), rows from top to bottom, each row
// directly after the previous one.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  RgbaImage() = default;
  RgbaImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 0) {}

  bool empty() const { return width <= 0 || height <= 0; }
  Pixel at(int x, int y) const;
  void set(int x, int y, Pixel p);
  bool operator==(const RgbaImage&) const = default;
};

// A disc of radius 15.5 around the picture's centre, with one pixel of soft edge, in colour.
RgbaImage disc_icon(Colour colour);
// A white disc whose pixels within 12 of the centre take colour.
RgbaImage rain_dot_icon(Colour colour);
// The red disc with the count in white: one digit below 10, else "9+".
RgbaImage unread_badge_icon(std::uint32_t count);
// The picture with its red channel read as intensity: red 224 or more gets the full colour,
// black stays black; alpha is kept.
RgbaImage tint_icon(const RgbaImage& picture, Colour colour);
// "#" and exactly six hexadecimal digits (either case); anything else gives none.
std::optional<Colour> parse_hex_colour(std::string_view text);

// The portal's rain state.
enum class Rain { Today, Tomorrow };
// "today" or "tomorrow", compared exactly; any other text, or none, gives none.
std::optional<Rain> parse_rain(const std::optional<std::string>& text);
Colour rain_colour(Rain rain);

struct BadgeState {
  std::uint32_t unread = 0;
  std::optional<Rain> rain;
};

struct IconTint {
  std::optional<Colour> colour;  // the scheme's icon colour
};

// What set_scheme takes from the portal's scheme value.
struct SchemeChange {
  // The object's "icon" when parse_hex_colour accepts it; otherwise none (the tint is cleared).
  std::optional<Colour> icon;
  // {"accent", "accent2", "base", "bg"} with their texts unchanged, when all four are colours
  // that parse_hex_colour accepts; otherwise none (the tab strip keeps its colours).
  std::optional<fw::Json> tabs_scheme;
};
SchemeChange read_scheme(const fw::Json& scheme);

// The colour the application icon is tinted with: the rain state's colour wins over the
// scheme's icon colour; none leaves the icon as it is.
std::optional<Colour> icon_colour(const BadgeState& badge, const IconTint& tint);
// The badge: the unread count when above 0, else the rain dot, else none.
std::optional<RgbaImage> badge_icon(const BadgeState& badge);
// The icon tinted with icon_colour (an untinted copy when there is none).
RgbaImage tinted_app_icon(const RgbaImage& icon, const BadgeState& badge, const IconTint& tint);
// Draws badge over the bottom right quarter of icon: scaled by nearest neighbour to half the
// icon's shorter side, blended source-over.
RgbaImage draw_badge(const RgbaImage& icon, const RgbaImage& badge);
// The icon the window and the tray show: tinted_app_icon with badge_icon drawn on it.
RgbaImage compose_app_icon(const RgbaImage& icon, const BadgeState& badge, const IconTint& tint);

// The two states of the running program, each behind its own lock. When both are read, the
// badge state's lock is taken first.
class BadgeStore {
 public:
  void set_unread(std::uint32_t count);
  // The rain state becomes the text when it is exactly "today" or "tomorrow", else none.
  void set_rain(const std::optional<std::string>& text);
  // Stores the scheme's icon colour (also when none) and gives what the tab strip gets.
  std::optional<fw::Json> set_scheme(const fw::Json& scheme);

  BadgeState badge() const;
  IconTint tint() const;
  // compose_app_icon of default_icon with the current states; none without a default icon.
  std::optional<RgbaImage> app_icon(const RgbaImage& default_icon) const;

 private:
  mutable std::mutex badge_mutex_;
  BadgeState badge_;
  mutable std::mutex tint_mutex_;
  IconTint tint_;
};

}  // namespace kova
