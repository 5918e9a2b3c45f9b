/*
 * Draws the app icon's badges and tint pixel by pixel into RgbaImage buffers, and keeps the
 * portal's badge and tint states. Every pixel access goes through RgbaImage::at and set, which
 * check bounds through offset. The badge pictures start from disc_icon, and unread_badge_icon
 * stamps glyphs over it. compose_app_icon tints the application icon, then blends the badge over
 * its bottom right quarter with blend_over. BadgeStore keeps the states under two mutexes and
 * copies them out before anything is drawn.
 */
#include "badge/badge.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kova {

namespace {

// Glyphs of 3 columns by 5 rows, rows from top to bottom; '1' is a block drawn.
using Glyph = std::array<std::string_view, 5>;
// Entry i is the glyph for digit i, so unread_badge_icon indexes it with the count itself, or with
// 9 for counts of 10 and more.
constexpr std::array<Glyph, 10> kDigitGlyphs = {{
    {"111", "101", "101", "101", "111"},
    {"010", "110", "010", "010", "111"},
    {"111", "001", "111", "100", "111"},
    {"111", "001", "111", "001", "111"},
    {"101", "101", "111", "001", "001"},
    {"111", "100", "111", "001", "111"},
    {"111", "100", "111", "101", "111"},
    {"111", "001", "001", "001", "001"},
    {"111", "101", "111", "101", "111"},
    {"111", "101", "111", "001", "111"},
}};
constexpr Glyph kPlusGlyph = {"000", "010", "111", "010", "000"};
constexpr Pixel kOpaqueWhite = {255, 255, 255, 255};

// Byte index of the pixel's red channel, at 4 bytes a pixel with rows one after another: for width
// 32, (1, 2) gives (2 * 32 + 1) * 4 = 260. Coordinates outside the picture throw
// std::out_of_range, so at and set never reach past the buffer.
std::size_t offset(const RgbaImage& image, int x, int y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) throw std::out_of_range("pixel outside the picture");
  return (static_cast<std::size_t>(y) * image.width + x) * 4;
}

// Distance of pixel (x, y)'s centre from the badge's middle, in single precision.
float centre_distance(int x, int y) {
  // 16 is half of kBadgeSize, the only size disc_icon draws; pixel (15, 15) lies 0.71 from the
  // middle.
  const float dx = static_cast<float>(x) + 0.5f - 16.0f;
  const float dy = static_cast<float>(y) + 0.5f - 16.0f;
  return std::sqrt(dx * dx + dy * dy);
}

std::uint8_t disc_alpha(float distance) {
  // Coverage is 16 minus the distance, clamped to 0..1: opaque up to 15, fading over the next
  // pixel. Pixel (0, 15) lies 15.51 away, which gives coverage 0.49 and alpha 125, since the cast
  // truncates 125.4.
  const float coverage = std::clamp((15.5f - distance) + 0.5f, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(std::clamp(255.0f * coverage, 0.0f, 255.0f));
}

void draw_glyph(RgbaImage& image, const Glyph& glyph, int left, int top, int scale) {
  for (int row = 0; row < 5; ++row)
    for (int col = 0; col < 3; ++col) {
      // Each '1' cell becomes a scale by scale square of opaque white; other cells leave the disc
      // below untouched.
      if (glyph[row][col] != '1') continue;
      for (int y = 0; y < scale; ++y)
        for (int x = 0; x < scale; ++x) image.set(left + scale * col + x, top + scale * row + y, kOpaqueWhite);
    }
}

// -1 marks a character that is not a hexadecimal digit, and hex_byte turns it into none.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint8_t> hex_byte(char high, char low) {
  const int h = hex_digit(high), l = hex_digit(low);
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<std::uint8_t>(h * 16 + l);
}

std::uint8_t tinted_channel(std::uint8_t channel, float intensity) {
  // A channel of 255 at intensity 0.5 gives 127.5, which rounds to 128.
  const float value = std::round(static_cast<float>(channel) * intensity);
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

// Source-over in straight alpha, rounded to the nearest integer.
Pixel blend_over(Pixel dst, Pixel src) {
  const unsigned sa = src[3], da = dst[3], rest = 255 - sa;
  const unsigned weight = sa * 255 + da * rest;  // the result's alpha, times 255
  // When both pixels are fully transparent there is no alpha to weight the colours by, so the
  // result is transparent black and no division by zero happens.
  if (weight == 0) return {0, 0, 0, 0};
  Pixel out{};
  for (int c = 0; c < 3; ++c)
    out[c] = static_cast<std::uint8_t>((src[c] * sa * 255 + dst[c] * da * rest + weight / 2) / weight);
  // An opaque source gives (65025 + 127) / 255 = 255.
  out[3] = static_cast<std::uint8_t>((weight + 127) / 255);
  return out;
}

// Answers a pointer into object only when the key is present, is a string and parses as a colour,
// so callers can copy the member's text unchanged.
const fw::Json* colour_member(const fw::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return parse_hex_colour(it->get_ref<const std::string&>()) ? &*it : nullptr;
}

}  // namespace

Pixel RgbaImage::at(int x, int y) const {
  const std::size_t i = offset(*this, x, y);
  return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

void RgbaImage::set(int x, int y, Pixel p) {
  const std::size_t i = offset(*this, x, y);
  std::copy(p.begin(), p.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i));
}

RgbaImage disc_icon(Colour colour) {
  // Every pixel gets the colour and only alpha varies, so pixels outside the disc keep the colour
  // but are invisible.
  RgbaImage image(kBadgeSize, kBadgeSize);
  for (int y = 0; y < kBadgeSize; ++y)
    for (int x = 0; x < kBadgeSize; ++x)
      image.set(x, y, {colour.r, colour.g, colour.b, disc_alpha(centre_distance(x, y))});
  return image;
}

RgbaImage rain_dot_icon(Colour colour) {
  RgbaImage image = disc_icon(kWhite);
  const RgbaImage centre = disc_icon(colour);
  for (int y = 0; y < kBadgeSize; ++y)
    for (int x = 0; x < kBadgeSize; ++x)
      if (centre_distance(x, y) <= 12.0f) image.set(x, y, centre.at(x, y));
  return image;
}

RgbaImage unread_badge_icon(std::uint32_t count) {
  RgbaImage image = disc_icon(kBadgeRed);
  std::vector<const Glyph*> text;
  int scale = 4;
  if (count < 10) {
    text.push_back(&kDigitGlyphs[count]);
  } else {
    text = {&kDigitGlyphs[9], &kPlusGlyph};
    scale = 3;
  }
  const int glyphs = static_cast<int>(text.size());
  const int top = (kBadgeSize - 5 * scale) / 2;
  // Each glyph takes 3 columns plus a gap of 1, less the last gap, all times scale. For count 7,
  // top is (32 - 20) / 2 = 6 and left is (32 - 12) / 2 = 10. Count 12 shows "9+": top is 8, left
  // is (32 - 21) / 2 = 5, and the plus starts at 5 + 12 = 17.
  const int left = (kBadgeSize - scale * (4 * glyphs - 1)) / 2;
  for (int i = 0; i < glyphs; ++i) draw_glyph(image, *text[i], left + 4 * scale * i, top, scale);
  return image;
}

RgbaImage tint_icon(const RgbaImage& picture, Colour colour) {
  RgbaImage out = picture;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const Pixel p = picture.at(x, y);
      // Red 112 gives intensity 0.5; the source's green and blue are ignored.
      const float intensity = std::min(static_cast<float>(p[0]) / 224.0f, 1.0f);
      out.set(x, y,
              {tinted_channel(colour.r, intensity), tinted_channel(colour.g, intensity),
               tinted_channel(colour.b, intensity), p[3]});
    }
  return out;
}

std::optional<Colour> parse_hex_colour(std::string_view text) {
  // The length is checked first, so the indexing below stays within text.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  const auto r = hex_byte(text[1], text[2]), g = hex_byte(text[3], text[4]), b = hex_byte(text[5], text[6]);
  if (!r || !g || !b) return std::nullopt;
  return Colour{*r, *g, *b};
}

std::optional<Rain> parse_rain(const std::optional<std::string>& text) {
  // An empty optional compares unequal to both texts and falls through to none.
  if (text == "today") return Rain::Today;
  if (text == "tomorrow") return Rain::Tomorrow;
  return std::nullopt;
}

Colour rain_colour(Rain rain) { return rain == Rain::Today ? kRainToday : kRainTomorrow; }

SchemeChange read_scheme(const fw::Json& scheme) {
  SchemeChange change;
  if (!scheme.is_object()) return change;
  if (const fw::Json* icon = colour_member(scheme, "icon"))
    change.icon = parse_hex_colour(icon->get_ref<const std::string&>());
  fw::Json tabs = fw::Json::object();
  for (const char* key : {"accent", "accent2", "base", "bg"}) {
    const fw::Json* value = colour_member(scheme, key);
    // The first missing or invalid key ends the read with no tab scheme, but the icon colour read
    // above is still returned.
    if (!value) return change;
    tabs[key] = *value;
  }
  change.tabs_scheme = std::move(tabs);
  return change;
}

std::optional<Colour> icon_colour(const BadgeState& badge, const IconTint& tint) {
  if (badge.rain) return rain_colour(*badge.rain);
  return tint.colour;
}

std::optional<RgbaImage> badge_icon(const BadgeState& badge) {
  // An unread count hides the rain dot, while the rain colour still tints the icon through
  // icon_colour.
  if (badge.unread > 0) return unread_badge_icon(badge.unread);
  if (badge.rain) return rain_dot_icon(rain_colour(*badge.rain));
  return std::nullopt;
}

RgbaImage tinted_app_icon(const RgbaImage& icon, const BadgeState& badge, const IconTint& tint) {
  const std::optional<Colour> colour = icon_colour(badge, tint);
  return colour ? tint_icon(icon, *colour) : icon;
}

RgbaImage draw_badge(const RgbaImage& icon, const RgbaImage& badge) {
  RgbaImage out = icon;
  // A 64 x 64 icon takes the 32 x 32 badge pixel for pixel in its last 32 rows and columns. A side
  // of 1 gives 0, and the icon is returned unchanged.
  const int side = std::min(icon.width, icon.height) / 2;
  if (side == 0 || badge.empty()) return out;
  const int left = icon.width - side, top = icon.height - side;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Nearest neighbour by truncation: for a 48 x 48 icon, side is 24, and x = 23 reads badge
      // column 23 * 32 / 24 = 30.
      const Pixel src = badge.at(x * badge.width / side, y * badge.height / side);
      out.set(left + x, top + y, blend_over(out.at(left + x, top + y), src));
    }
  return out;
}

RgbaImage compose_app_icon(const RgbaImage& icon, const BadgeState& badge, const IconTint& tint) {
  RgbaImage out = tinted_app_icon(icon, badge, tint);
  if (const std::optional<RgbaImage> overlay = badge_icon(badge)) out = draw_badge(out, *overlay);
  return out;
}

void BadgeStore::set_unread(std::uint32_t count) {
  std::lock_guard lock(badge_mutex_);
  badge_.unread = count;
}

void BadgeStore::set_rain(const std::optional<std::string>& text) {
  std::lock_guard lock(badge_mutex_);
  badge_.rain = parse_rain(text);
}

std::optional<fw::Json> BadgeStore::set_scheme(const fw::Json& scheme) {
  // The scheme is parsed before the lock, so the lock covers only the assignment.
  SchemeChange change = read_scheme(scheme);
  std::lock_guard lock(tint_mutex_);
  tint_.colour = change.icon;
  return std::move(change.tabs_scheme);
}

BadgeState BadgeStore::badge() const {
  std::lock_guard lock(badge_mutex_);
  return badge_;
}

IconTint BadgeStore::tint() const {
  std::lock_guard lock(tint_mutex_);
  return tint_;
}

std::optional<RgbaImage> BadgeStore::app_icon(const RgbaImage& default_icon) const {
  if (default_icon.empty()) return std::nullopt;
  BadgeState badge;
  IconTint tint;
  {
    std::lock_guard badge_lock(badge_mutex_);
    std::lock_guard tint_lock(tint_mutex_);
    badge = badge_;
    tint = tint_;
  }
  return compose_app_icon(default_icon, badge, tint);
}

}  // namespace kova
