// The icon's tint and badge: golden pixels worked out by hand from the drawing rules, colour
// texts, the scheme value, and how the count, the rain state and the scheme combine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "badge/badge.hpp"

namespace kova {
namespace {

constexpr Pixel kRedOpaque = {255, 69, 58, 255};
constexpr Pixel kWhiteOpaque = {255, 255, 255, 255};
constexpr Pixel kClear = {0, 0, 0, 0};

// Turns a colour into a pixel with the given alpha; the golden pixels below are written with it.
Pixel rgba(Colour c, std::uint8_t alpha) { return {c.r, c.g, c.b, alpha}; }

RgbaImage filled(int width, int height, Pixel p) {
  RgbaImage image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.set(x, y, p);
  return image;
}

// Counts only exact matches of all four channels; the bool comparison adds 0 or 1.
int count_pixels(const RgbaImage& image, Pixel p) {
  int n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) n += image.at(x, y) == p;
  return n;
}

struct PixelCase {
  int x, y;
  Pixel expected;
};

// Uses EXPECT, so every wrong pixel in the list is reported, not just the first one.
void expect_pixels(const RgbaImage& image, const std::vector<PixelCase>& cases) {
  for (const PixelCase& c : cases) EXPECT_EQ(image.at(c.x, c.y), c.expected) << "pixel (" << c.x << ", " << c.y << ")";
}

// Checks the box at (left, top) against block rows ('1' white, '0' the disc's red), each block
// scale x scale pixels.
void expect_blocks(const RgbaImage& image, int left, int top, int scale, const std::vector<std::string>& rows) {
  // Block rows must all be as long as rows[0]. For example, at scale 4 the block in row 1, column
  // 2 covers x 8..11 and y 4..7, offset by (left, top). ASSERT stops at the first wrong pixel, so
  // a shifted glyph fails with one message instead of hundreds.
  for (int y = 0; y < static_cast<int>(rows.size()) * scale; ++y)
    for (int x = 0; x < static_cast<int>(rows[0].size()) * scale; ++x) {
      const bool white = rows[y / scale][x / scale] == '1';
      ASSERT_EQ(image.at(left + x, top + y), white ? kWhiteOpaque : kRedOpaque)
          << "pixel (" << left + x << ", " << top + y << ")";
    }
}

// The 4096 bytes are 32 × 32 pixels of 4 channels each. The expected alphas agree with (16 − d) ×
// 255, held to 0..255, where d is the distance from the pixel's centre to (16, 16): at (0,15),
// 0.492 × 255 ≈ 125; at (4,5), 0.428 × 255 ≈ 109; at (1,15) and inside, 255; at (4,4) and beyond,
// 0.
TEST(BadgeDrawing, DiscHasOnePixelOfSoftEdge) {
  const RgbaImage disc = disc_icon(kRainToday);
  ASSERT_EQ(disc.width, 32);
  ASSERT_EQ(disc.height, 32);
  ASSERT_EQ(disc.pixels.size(), 4096u);
  // Centre distances: (0,15) 15.508, (1,15) 14.509, (4,5) 15.572, (4,4) 16.263, (5,5) 14.849.
  expect_pixels(disc, {{0, 15, rgba(kRainToday, 125)},
                       {15, 0, rgba(kRainToday, 125)},
                       {31, 16, rgba(kRainToday, 125)},
                       {16, 31, rgba(kRainToday, 125)},
                       {1, 15, rgba(kRainToday, 255)},
                       {16, 16, rgba(kRainToday, 255)},
                       {4, 5, rgba(kRainToday, 109)},
                       {26, 27, rgba(kRainToday, 109)},
                       {5, 5, rgba(kRainToday, 255)},
                       {4, 4, rgba(kRainToday, 0)},
                       {0, 0, rgba(kRainToday, 0)},
                       {31, 31, rgba(kRainToday, 0)}});
  EXPECT_EQ(count_pixels(disc, rgba(kRainToday, 255)), 716);
}

// The colour fills out to a distance between 11.51 and 12.02 from the centre. Beyond that a white
// ring runs to the same soft outer edge as the disc, so (0,15) has alpha 125 as before.
TEST(BadgeDrawing, RainDotIsAWhiteRingAroundTheColour) {
  const RgbaImage dot = rain_dot_icon(kRainTomorrow);
  // (16,4) lies 11.51 from the centre, (16,3) 12.51, (4,12) 12.02, (5,12) 11.05.
  expect_pixels(dot, {{16, 16, rgba(kRainTomorrow, 255)},
                      {16, 4, rgba(kRainTomorrow, 255)},
                      {5, 12, rgba(kRainTomorrow, 255)},
                      {16, 3, kWhiteOpaque},
                      {4, 12, kWhiteOpaque},
                      {1, 15, kWhiteOpaque},
                      {0, 15, {255, 255, 255, 125}},
                      {0, 0, {255, 255, 255, 0}}});
}

// Three block columns at scale 4 span x 10..21, and five rows span y 6..25. The 7 lit blocks give
// 7 × 16 white pixels. The red pixels checked sit just left of, right of and below that box.
TEST(BadgeDrawing, OneDigitAtScaleFourFromTenSix) {
  const RgbaImage badge = unread_badge_icon(7);
  expect_blocks(badge, 10, 6, 4, {"111", "001", "001", "001", "001"});
  EXPECT_EQ(count_pixels(badge, kWhiteOpaque), 7 * 16);
  expect_pixels(badge, {{9, 6, kRedOpaque}, {22, 6, kRedOpaque}, {21, 26, kRedOpaque}, {0, 15, {255, 69, 58, 125}}});

  const RgbaImage zero = unread_badge_icon(0);
  expect_blocks(zero, 10, 6, 4, {"111", "101", "101", "101", "111"});
  expect_blocks(unread_badge_icon(1), 10, 6, 4, {"010", "110", "010", "010", "111"});
}

// Seven block columns at scale 3 span x 5..25, and five rows span y 8..22. The 17 lit blocks of
// "9+" give 17 × 9 white pixels. The largest 32-bit count draws the same image as 10, while 9
// still gets its own digit.
TEST(BadgeDrawing, TenOrMoreIsNinePlusAtScaleThreeFromFiveEight) {
  const RgbaImage badge = unread_badge_icon(10);
  expect_blocks(badge, 5, 8, 3, {"1110000", "1010010", "1110111", "0010010", "1110000"});
  EXPECT_EQ(count_pixels(badge, kWhiteOpaque), 17 * 9);
  expect_pixels(badge, {{4, 8, kRedOpaque}, {26, 14, kRedOpaque}, {5, 23, kRedOpaque}});
  EXPECT_EQ(unread_badge_icon(4294967295u), badge);
  EXPECT_NE(unread_badge_icon(9), badge);
}

// Intensity is red / 224, held at 1, and multiplies the tint colour; alpha is copied unchanged,
// and green and blue are ignored. For f = 0.25 with 77, 163, 255: 19.25, 40.75, 63.75 give 19, 41,
// 64.
TEST(BadgeDrawing, TintReadsTheRedChannelAsIntensity) {
  RgbaImage source(6, 1);
  source.set(0, 0, {0, 200, 200, 200});    // black stays black, whatever green and blue say
  source.set(1, 0, {224, 0, 0, 255});      // full colour from 224 up
  source.set(2, 0, {255, 10, 10, 17});     //
  source.set(3, 0, {112, 255, 255, 255});  // f = 0.5: halves round away from zero
  source.set(4, 0, {56, 0, 0, 99});        // f = 0.25
  source.set(5, 0, {0, 0, 0, 0});
  const RgbaImage tinted = tint_icon(source, kRainToday);  // 77, 163, 255
  ASSERT_EQ(tinted.width, 6);
  ASSERT_EQ(tinted.height, 1);
  expect_pixels(tinted, {{0, 0, {0, 0, 0, 200}},
                         {1, 0, {77, 163, 255, 255}},
                         {2, 0, {77, 163, 255, 17}},
                         {3, 0, {39, 82, 128, 255}},
                         {4, 0, {19, 41, 64, 99}},
                         {5, 0, {0, 0, 0, 0}}});
  // kRainTomorrow is 169, 139, 255, so f = 0.5 gives three exact halves, and each one rounds up.
  EXPECT_EQ(tint_icon(source, kRainTomorrow).at(3, 0), (Pixel{85, 70, 128, 255}));  // 84.5, 69.5, 127.5
}

TEST(BadgeColours, ParseHexColour) {
  struct Case {
    std::string text;
    std::optional<Colour> expected;
  };
  // Only '#' followed by exactly six hex digits, in either case, parses. Short forms, a missing
  // '#', extra characters, signs, "0x", spaces, surrounding whitespace and an embedded NUL all
  // fail. The NUL case is built with an explicit length of 7 so the NUL stays in the string.
  const std::vector<Case> cases = {
      {"#FF453A", Colour{255, 69, 58}},
      {"#ff453a", Colour{255, 69, 58}},
      {"#A98bFf", Colour{169, 139, 255}},
      {"#000000", Colour{0, 0, 0}},
      {"#fff", std::nullopt},
      {"FF453A", std::nullopt},
      {"FF453A0", std::nullopt},
      {"#FF453A0", std::nullopt},
      {"#FF453", std::nullopt},
      {"#GG0000", std::nullopt},
      {"#12345g", std::nullopt},
      {"#+f0000", std::nullopt},
      {"#-10000", std::nullopt},
      {"#0x1234", std::nullopt},
      {"#FF 53A", std::nullopt},
      {" #FF453A", std::nullopt},
      {"#FF453A\n", std::nullopt},
      {std::string("#FF\0"
                   "53A",
                   7),
       std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hex_colour(c.text), c.expected) << "text '" << c.text << "'";
}

// Matching is exact: case counts, nothing is trimmed, and an absent text gives no rain state.
TEST(BadgeState, RainIsExactlyTodayOrTomorrow) {
  EXPECT_EQ(parse_rain("today"), Rain::Today);
  EXPECT_EQ(parse_rain("tomorrow"), Rain::Tomorrow);
  for (const std::optional<std::string>& text :
       std::vector<std::optional<std::string>>{"Today", "TOMORROW", " today", "today ", "", "yesterday", std::nullopt})
    EXPECT_EQ(parse_rain(text), std::nullopt) << text.value_or("(none)");
  EXPECT_EQ(rain_colour(Rain::Today), kRainToday);
  EXPECT_EQ(rain_colour(Rain::Tomorrow), kRainTomorrow);
}

// The icon colour comes from "icon": "#4da3ff" is 77, 163, 255, which is kRainToday. The strip is
// exactly accent, accent2, base and bg; other keys such as "extra" are dropped, and the texts are
// passed on as they were ("#FFFFFF" is not lowercased).
TEST(BadgeState, SchemeGivesTheIconColourAndTheStripColours) {
  const fw::Json strip = {{"accent", "#112233"}, {"accent2", "#aabbcc"}, {"base", "#FFFFFF"}, {"bg", "#000000"}};
  fw::Json full = strip;
  full["icon"] = "#4da3ff";
  full["extra"] = "#123456";

  SchemeChange change = read_scheme(full);
  EXPECT_EQ(change.icon, kRainToday);
  ASSERT_TRUE(change.tabs_scheme);
  EXPECT_EQ(*change.tabs_scheme, strip);  // exactly the four, texts unchanged

  struct Case {
    const char* name;
    fw::Json scheme;
    std::optional<Colour> icon;
    bool tabs;
  };
  fw::Json bad_digit = full;
  bad_digit["base"] = "#FFFFFG";
  fw::Json no_bg = full;
  no_bg.erase("bg");
  fw::Json number_accent = full;
  number_accent["accent"] = 0x112233;
  // The icon and the strip are judged separately: one bad, missing or non-string strip colour
  // drops the whole strip but keeps the icon. A scheme that is not an object gives neither.
  const std::vector<Case> cases = {
      {"icon only", {{"icon", "#A98BFF"}}, kRainTomorrow, false},
      {"short icon", {{"icon", "#fff"}}, std::nullopt, false},
      {"icon not a string", {{"icon", 16777215}}, std::nullopt, false},
      {"strip without icon", strip, std::nullopt, true},
      {"one strip colour not hex", bad_digit, kRainToday, false},
      {"strip colour missing", no_bg, kRainToday, false},
      {"strip colour a number", number_accent, kRainToday, false},
      {"null", nullptr, std::nullopt, false},
      {"text", "#4da3ff", std::nullopt, false},
      {"array", fw::Json::array({full}), std::nullopt, false},
  };
  for (const Case& c : cases) {
    change = read_scheme(c.scheme);
    EXPECT_EQ(change.icon, c.icon) << c.name;
    EXPECT_EQ(change.tabs_scheme.has_value(), c.tabs) << c.name;
  }
}

// The rain colour wins whenever a rain state is set, whatever the unread count. Without rain the
// scheme's tint is used, and with neither there is no colour.
TEST(BadgeState, RainColourWinsOverTheSchemeColour) {
  const IconTint scheme{Colour{1, 2, 3}};
  EXPECT_EQ(icon_colour({}, {}), std::nullopt);
  EXPECT_EQ(icon_colour({}, scheme), (Colour{1, 2, 3}));
  EXPECT_EQ(icon_colour({0, Rain::Tomorrow}, scheme), kRainTomorrow);
  EXPECT_EQ(icon_colour({5, Rain::Today}, {}), kRainToday);
}

// Any count above 0 draws the number even when it rains. The rain dot appears only at count 0, and
// nothing appears with neither.
TEST(BadgeState, BadgeIsTheCountFirstThenTheRainDot) {
  EXPECT_EQ(badge_icon({}), std::nullopt);
  EXPECT_EQ(badge_icon({3, std::nullopt}), unread_badge_icon(3));
  EXPECT_EQ(badge_icon({3, Rain::Today}), unread_badge_icon(3));
  EXPECT_EQ(badge_icon({0, Rain::Today}), rain_dot_icon(kRainToday));
  EXPECT_EQ(badge_icon({0, Rain::Tomorrow}), rain_dot_icon(kRainTomorrow));
}

// A 64 x 64 icon of full intensity: the badge lands 1:1 on its bottom right quarter (32..63).
const RgbaImage kFullIcon = filled(64, 64, {224, 224, 224, 255});

TEST(BadgeComposition, BadgeGoesOverTheBottomRightQuarter) {
  const RgbaImage icon = compose_app_icon(kFullIcon, {7, std::nullopt}, {});
  expect_pixels(icon, {{0, 0, {224, 224, 224, 255}},
                       {31, 63, {224, 224, 224, 255}},
                       {63, 31, {224, 224, 224, 255}},
                       {32, 32, {224, 224, 224, 255}},  // the badge's clear corner
                       {32 + 16, 32 + 16, kRedOpaque},
                       {32 + 10, 32 + 6, kWhiteOpaque},
                       {32 + 21, 32 + 25, kWhiteOpaque},
                       // badge alpha 125 over the opaque icon: (c * 125 + 224 * 130) / 255
                       {32 + 0, 32 + 15, {239, 148, 143, 255}}});
  EXPECT_EQ(compose_app_icon(kFullIcon, {}, {}), kFullIcon);

  // Over a clear ground the soft edge keeps the badge's own colour and alpha.
  const RgbaImage on_clear = compose_app_icon(filled(64, 64, kClear), {7, std::nullopt}, {});
  // Over alpha 0 the blend leaves the badge pixel as it is, so the soft edge keeps alpha 125.
  EXPECT_EQ(on_clear.at(32 + 0, 32 + 15), (Pixel{255, 69, 58, 125}));
  EXPECT_EQ(on_clear.at(32 + 15, 32 + 0), (Pixel{255, 69, 58, 125}));
  EXPECT_EQ(on_clear.at(0, 0), kClear);
}

// The side is half the shorter side, 96 / 2 = 48, placed at (128 − 48, 96 − 48). Pixel (80 + 24,
// 48 + 3) maps to badge (24 · 32 / 48, 3 · 32 / 48) = (16, 2), on the white ring. The icon's red
// 224 means full intensity, so it tints to plain kRainToday.
TEST(BadgeComposition, LargerIconsGetTheBadgeScaledToHalfTheirSide) {
  const RgbaImage icon = compose_app_icon(filled(128, 96, {224, 0, 0, 255}), {0, Rain::Today}, {});
  // Side 48 at (80, 48); badge pixel (bx, by) shows at (80 + x, 48 + y) with bx = x * 32 / 48.
  const Pixel blue = rgba(kRainToday, 255);
  expect_pixels(icon, {{79, 95, blue},  // left of the badge: the tinted icon
                       {80, 47, blue},  // above it
                       {80 + 24, 48 + 24, blue},
                       {80 + 24, 48 + 3, kWhiteOpaque},  // badge (16, 2): the white ring
                       {80, 48, blue},                   // badge (0, 0): clear
                       {127, 95, blue}});
}

// The scheme colour {1, 2, 3} is ignored: the whole icon takes the rain tomorrow colour, as the
// dot's centre does, and (48, 35) is badge (16, 3), on the ring.
TEST(BadgeComposition, RainDotKeepsTheRainTint) {
  const RgbaImage icon = compose_app_icon(kFullIcon, {0, Rain::Tomorrow}, {Colour{1, 2, 3}});
  expect_pixels(icon, {{0, 0, rgba(kRainTomorrow, 255)},
                       {32 + 16, 32 + 16, rgba(kRainTomorrow, 255)},
                       {32 + 16, 32 + 3, kWhiteOpaque}});
}

// The store keeps the count and the scheme tint as separate state, so setting them in either order
// gives the same tinted icon with the digit 7 over it.
TEST(BadgeStore, SchemeAfterCountKeepsTheBadgeAndCountAfterSchemeKeepsTheTint) {
  const Pixel tinted = rgba(kRainToday, 255);
  const fw::Json scheme = {{"icon", "#4DA3FF"}};
  for (const bool scheme_first : {false, true}) {
    BadgeStore store;
    if (scheme_first) store.set_scheme(scheme);
    store.set_unread(7);
    if (!scheme_first) store.set_scheme(scheme);
    const std::optional<RgbaImage> icon = store.app_icon(kFullIcon);
    ASSERT_TRUE(icon);
    expect_pixels(*icon, {{0, 0, tinted}, {32, 32, tinted}, {32 + 16, 32 + 16, kRedOpaque}, {42, 38, kWhiteOpaque}});
  }
}

TEST(BadgeStore, StatesFollowTheCommands) {
  BadgeStore store;
  // An empty source image gives no icon, even while nothing needs drawing.
  EXPECT_EQ(store.app_icon(RgbaImage()), std::nullopt);
  EXPECT_EQ(store.app_icon(kFullIcon), kFullIcon);  // at start: untinted, no badge

  store.set_scheme({{"icon", "#010203"}});
  store.set_rain("today");
  EXPECT_EQ(store.app_icon(kFullIcon)->at(0, 0), rgba(kRainToday, 255));
  // Any text other than "today" or "tomorrow" clears the rain state, so the earlier scheme tint
  // shows again.
  store.set_rain("Today");  // not exactly "today": the rain state clears, the scheme's colour is back
  EXPECT_EQ(store.badge().rain, std::nullopt);
  EXPECT_EQ(store.app_icon(kFullIcon)->at(0, 0), (Pixel{1, 2, 3, 255}));

  // The strip colours are handed on only when all four are valid; the tint follows each scheme.
  EXPECT_EQ(store.set_scheme({{"icon", "#fff"}, {"accent", "#111111"}}), std::nullopt);
  // A scheme whose icon fails to parse clears the tint left by the previous scheme rather than
  // keeping it.
  EXPECT_EQ(store.tint().colour, std::nullopt);
  EXPECT_EQ(store.app_icon(kFullIcon), kFullIcon);

  store.set_unread(12);
  store.set_rain("tomorrow");
  EXPECT_EQ(store.badge().unread, 12u);
  EXPECT_EQ(store.badge().rain, Rain::Tomorrow);
  store.set_rain(std::nullopt);
  store.set_unread(0);
  // With no rain, a count of 0 and no tint, the icon comes back exactly as given.
  EXPECT_EQ(store.app_icon(kFullIcon), kFullIcon);
}

}  // namespace
}  // namespace kova
