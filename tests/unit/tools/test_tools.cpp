// Clipboard text and file lists, colour text, the picker's grid and the recent colours.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/clipboard.hpp"
#include "tools/picker.hpp"

namespace kova::tools {
namespace {

using namespace std::string_literals;

// Each case pairs raw clipboard bytes with the text clipboard_text must give. The "s" suffix keeps
// embedded NUL bytes inside the std::string, so the cut at the first NUL is really exercised.
TEST(ClipboardText, CutAtNulAndInvalidBytesBecomeReplacement) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"before\0after"s, "before"},
      {"\0rest"s, ""},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF0\x9F\x98\x80 smile", "\xF0\x9F\x98\x80 smile"},  // outside the BMP, unchanged
      {"x\xED\xA0\x80y", "x\xEF\xBF\xBDy"},                  // a lone surrogate: one U+FFFD
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  // Streaming c.bytes after the check names the input of a failing case.
  for (const Case& c : cases) EXPECT_EQ(clipboard_text(c.bytes), c.text) << c.bytes;
}

TEST(UriList, LocalPathsInOrderOthersSkipped) {
  const std::string list =
      "# copied by a file manager\r\n"
      "file:///home/u/a%20b.txt\r\n"
      "https://example.org/x\r\n"
      "file://otherhost/etc/passwd\r\n"
      "file://localhost/tmp/%C3%A9t%C3%A9\r\n"
      "file://me/srv/own\n"
      "\n"
      "file:///bad%00nul\n"
      "file:relative\n"
      "FILE:///last";
  // Only file URIs with an empty host, "localhost" or the given host "me" survive, with percent
  // escapes decoded and the scheme matched in any case. Comments, blank lines, other schemes,
  // other hosts, the %00 entry and the relative "file:" entry give nothing.
  const std::vector<std::string> want{"/home/u/a b.txt", "/tmp/\xC3\xA9t\xC3\xA9", "/srv/own", "/last"};
  EXPECT_EQ(uri_list_paths(list, "me"), want);
  // Empty input and input holding only a comment both give an empty list.
  EXPECT_TRUE(uri_list_paths("", "me").empty());
  EXPECT_TRUE(uri_list_paths("# only a comment\n", "me").empty());
}

TEST(ColourText, UpperCaseHexDigits) {
  EXPECT_EQ(colour_text({255, 255, 255}), "#FFFFFF");
  // Each channel becomes two upper-case hex digits, e.g. 10 gives 0A and 132 gives 84.
  EXPECT_EQ(colour_text({10, 132, 255}), "#0A84FF");
  EXPECT_EQ(colour_text({0, 0, 0}), "#000000");
}

// Builds a w×h RGBA frame at the origin whose pixel (x, y) has red x, green y and blue 7, so a
// sampled colour names its own coordinates. The byte casts keep this true only for sizes up to
// 256.
ScreenFrame gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(y * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  return frame_from_rgba(0, 0, w, h, rgba);
}

TEST(PickerGrid, CentredOnTheCursorRowByRow) {
  const ScreenFrame f = gradient(100, 100);
  // The grid is 11×11 cells stored row by row around the cursor. Index 60 (row 5, column 5) is
  // (50, 40), index 0 is (45, 35), index 10 ends the top row at (55, 35), and index 120 is (55,
  // 45).
  const auto grid = grid_around(f, 50, 40);
  EXPECT_EQ(grid[60], (Rgb{50, 40, 7}));
  EXPECT_EQ(grid[0], (Rgb{45, 35, 7}));
  EXPECT_EQ(grid[10], (Rgb{55, 35, 7}));
  EXPECT_EQ(grid[120], (Rgb{55, 45, 7}));
  const fw::Json sample = picker_sample(grid, 50, 40);
  EXPECT_EQ(sample.dump().substr(0, 9), "{\"grid\":[");
  EXPECT_EQ(sample["grid"].size(), 121u);
  EXPECT_EQ(sample["hex"], sample["grid"][60]);
  // The centre (50, 40, 7) gives 32, 28 and 07 in hex.
  EXPECT_EQ(sample["hex"], "#322807");
  EXPECT_EQ(sample["size"], 11);
  EXPECT_EQ(sample["x"], 50);
  EXPECT_EQ(sample["y"], 40);
}

TEST(PickerGrid, BeyondTheScreenIsBlack) {
  ScreenFrame f = gradient(20, 20);
  const auto corner = grid_around(f, 0, 0);
  EXPECT_EQ(corner[0], (Rgb{0, 0, 0}));   // (-5, -5)
  EXPECT_EQ(corner[60], (Rgb{0, 0, 7}));  // (0, 0) itself
  EXPECT_EQ(corner[61], (Rgb{1, 0, 7}));  // (1, 0)
  // Index 66 is row 6, column 0: x 0−5 and y 0+1.
  EXPECT_EQ(corner[66], (Rgb{0, 0, 0}));  // (-5, 1)
  const auto far = grid_around(f, 19, 19);
  EXPECT_EQ(far[60], (Rgb{19, 19, 7}));
  EXPECT_EQ(far[61], (Rgb{0, 0, 0}));  // (20, 19): off the right edge
  EXPECT_EQ(far[120], (Rgb{0, 0, 0}));
  // Moving the frame's left edge to −10 makes screen x −10 its first column.
  f.left = -10;  // a frame that begins left of the origin
  EXPECT_EQ(grid_around(f, -10, 0)[60], (Rgb{0, 0, 7}));
}

TEST(RecentColoursList, NewestFirstNoDuplicatesAtMostEight) {
  RecentColours recent;
  // Nine adds exceed the limit of eight, so #010000, the oldest, is dropped.
  for (int i = 1; i <= 9; ++i) recent.add(colour_text({static_cast<std::uint8_t>(i), 0, 0}));
  std::vector<std::string> want;
  for (int i = 9; i >= 2; --i) want.push_back(colour_text({static_cast<std::uint8_t>(i), 0, 0}));
  EXPECT_EQ(recent.list(), want);
  // Re-adding a listed colour moves it to the front without growing the list.
  recent.add("#050000");
  EXPECT_EQ(recent.list().front(), "#050000");
  EXPECT_EQ(recent.list().size(), 8u);
  const std::vector<std::string> now = recent.list();
  EXPECT_EQ(std::count(now.begin(), now.end(), "#050000"), 1);
  recent.clear();
  EXPECT_TRUE(recent.list().empty());
}

// The slot gives no grid before a frame is stored or after clear. With a frame stored, the centre
// of grid(3, 4) is pixel (3, 4).
TEST(PickerFrameSlot, DroppedFrameGivesNoGrid) {
  PickerFrame slot;
  EXPECT_FALSE(slot.grid(0, 0));
  slot.store(gradient(30, 30));
  ASSERT_TRUE(slot.grid(3, 4));
  EXPECT_EQ((*slot.grid(3, 4))[60], (Rgb{3, 4, 7}));
  slot.clear();
  EXPECT_FALSE(slot.grid(3, 4));
}

}  // namespace
}  // namespace kova::tools
