// The screen through X11 against a private Xvfb: frames read byte for byte from a known root
// picture and coloured windows, scaling, rectangles partly off the screen, the window in front
// without a window manager, and the PrintScreen key taken for every lock combination.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "gui/x_fixtures.hpp"
#include "platform/screen.hpp"
#include "shot/capture.hpp"
#include "shot/hotkey.hpp"
#include "shot/preview.hpp"
#include "support/eventually.hpp"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

struct Block {
  int x, y, w, h;
  std::uint32_t rgb;
};

// The picture the screen should show: the root tile under the blocks (later blocks on top).
std::uint32_t expected_at(const std::vector<Block>& blocks, int x, int y) {
  std::uint32_t rgb = XClient::tile_colour(x % XClient::kTile, y % XClient::kTile);
  for (const Block& b : blocks)
    if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) rgb = b.rgb;
  return rgb;
}

shot::Bytes expected_rgba(const std::vector<Block>& blocks, int left, int top, int w, int h, int screen_w,
                          int screen_h) {
  shot::Bytes out;
  for (int y = top; y < top + h; ++y)
    for (int x = left; x < left + w; ++x) {
      const bool on_screen = x >= 0 && y >= 0 && x < screen_w && y < screen_h;
      const std::uint32_t rgb = on_screen ? expected_at(blocks, x, y) : 0;
      out.push_back(static_cast<std::uint8_t>(rgb >> 16));
      out.push_back(static_cast<std::uint8_t>(rgb >> 8));
      out.push_back(static_cast<std::uint8_t>(rgb));
      out.push_back(255);
    }
  return out;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<XClient>();
    client_->paint_root_pattern();
    for (const Block& b : blocks_) client_->block(b.x, b.y, b.w, b.h, b.rgb);
  }

  PrivateXServer server_{640, 480};
  std::unique_ptr<XClient> client_;
  std::vector<Block> blocks_ = {{40, 30, 100, 60, 0xff0000},
                                {100, 60, 80, 80, 0x00ff00},
                                {300, 200, 50, 50, 0x0000ff},
                                {600, 440, 40, 40, 0x123456}};
};

TEST_F(ScreenTest, TheWholeScreenIsReadByteForByte) {
  const auto capture = shot::capture_virtual_screen();
  ASSERT_TRUE(capture.ok()) << capture.error;
  EXPECT_EQ(capture.value->left, 0);
  EXPECT_EQ(capture.value->top, 0);
  EXPECT_EQ(capture.value->frame.width, 640u);
  EXPECT_EQ(capture.value->frame.height, 480u);
  EXPECT_TRUE(capture.value->frame.pixels == expected_rgba(blocks_, 0, 0, 640, 480, 640, 480));

  // The frame as pages receive it: the size little-endian, then the same pixels.
  shot::captured_frame().store(capture.value->frame);
  const auto bytes = shot::captured_frame().copy_bytes();
  shot::captured_frame().clear();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 8u + 640u * 480u * 4u);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 8)),
            (std::vector<std::uint8_t>{0x80, 0x02, 0, 0, 0xe0, 0x01, 0, 0}));
  EXPECT_TRUE(std::equal(bytes->begin() + 8, bytes->end(), capture.value->frame.pixels.begin()));
}

// The whole screen in the form the picker's window paints: a word 0xffRRGGBB a pixel (opaque, what
// the server pads with notwithstanding), rows `stride` bytes apart.
TEST_F(ScreenTest, TheWholeScreenInTheToolkitsOwnForm) {
  const platform::ScreenPixels screen = platform::read_whole_screen();
  ASSERT_TRUE(screen.ok()) << screen.error;
  ASSERT_EQ(screen.width, 640u);
  ASSERT_EQ(screen.height, 480u);
  ASSERT_GE(screen.stride, 640u * 4u);
  ASSERT_TRUE(screen.data);
  std::size_t wrong = 0;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      std::uint32_t word = 0;
      std::memcpy(&word,
                  screen.data.get() + static_cast<std::size_t>(y) * screen.stride + static_cast<std::size_t>(x) * 4,
                  sizeof word);
      if (word != (0xff000000u | expected_at(blocks_, x, y)) && wrong++ < 5)
        ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << word;
    }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(ScreenTest, RectanglesOnAndPartlyOffTheScreen) {
  struct Case {
    const char* name;
    int left, top, w, h;
  };
  const Case cases[] = {
      {"inside, over three blocks", 30, 20, 200, 150},
      {"off the left and top", -20, -10, 80, 60},
      {"off the right and bottom", 600, 450, 100, 70},
      {"wholly off the screen", 700, 500, 10, 10},
      {"one pixel", 100, 60, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = shot::capture_screen_rect(c.left, c.top, c.w, c.h, c.w, c.h);
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_TRUE(*read.value == expected_rgba(blocks_, c.left, c.top, c.w, c.h, 640, 480));
  }
}

TEST_F(ScreenTest, ScaledReadsAverageTheAreaUnderEachPixel) {
  // The red block at (40, 30) is 100 × 60: halved it is 50 × 30 pixels of pure red.
  const auto half = shot::capture_screen_rect(40, 30, 60, 30, 30, 15);
  ASSERT_TRUE(half.ok()) << half.error;
  ASSERT_EQ(half.value->size(), 30u * 15u * 4u);
  for (std::size_t i = 0; i < half.value->size(); i += 4)
    ASSERT_EQ((std::vector<std::uint8_t>(half.value->begin() + i, half.value->begin() + i + 4)),
              (std::vector<std::uint8_t>{255, 0, 0, 255}))
        << "pixel " << i / 4;
  // Two pixels wide across the red block's right edge into the green one: one pixel each.
  const auto edge = shot::capture_screen_rect(98, 60, 4, 2, 2, 1);
  ASSERT_TRUE(edge.ok()) << edge.error;
  EXPECT_EQ(*edge.value, (shot::Bytes{255, 0, 0, 255, 0, 255, 0, 255}));
  // Half red, half green in one output pixel gives the mean of the two.
  const auto mixed = shot::capture_screen_rect(99, 60, 2, 2, 1, 1);
  ASSERT_TRUE(mixed.ok()) << mixed.error;
  EXPECT_EQ(*mixed.value, (shot::Bytes{128, 128, 0, 255}));
}

TEST_F(ScreenTest, BadSizesAreRefusedWithASentence) {
  EXPECT_EQ(shot::capture_screen_rect(0, 0, 0, 10, 10, 10).error, "Nothing to read.");
  EXPECT_EQ(shot::capture_screen_rect(0, 0, 10, 10, 10, -1).error, "Nothing to read.");
  EXPECT_EQ(shot::capture_screen_rect(0, 0, 50000, 50000, 50000, 50000).error, "The screen couldn't be read.");
}

TEST_F(ScreenTest, APreviewIsShrunkToTheWantedWidth) {
  shot::PreviewJob job;
  job.left = 40;
  job.top = 30;
  job.width = 100;
  job.height = 60;
  job.limit = 50;
  // The preview cuts its rectangle from a page's own pixels; here the screen's stand for them.
  const auto screen = shot::capture_virtual_screen();
  ASSERT_TRUE(screen.ok()) << screen.error;
  const auto frame = shot::preview_frame(job, screen.value->frame);
  ASSERT_TRUE(frame.ok()) << frame.error;
  ASSERT_EQ(frame.value->size(), 8u + 50u * 30u * 4u);
  EXPECT_EQ((*frame.value)[0], 50);
  EXPECT_EQ((*frame.value)[4], 30);
  EXPECT_EQ((std::vector<std::uint8_t>(frame.value->begin() + 8, frame.value->begin() + 12)),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

TEST(ScreenNoDisplay, ReadingWithoutADisplayIsAnErrorNotACrash) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":4999", 1);
  const auto read = shot::capture_screen_rect(0, 0, 10, 10, 10, 10);
  std::string error;
  const auto front = platform::front_window(&error);
  const auto key = platform::GlobalKey::take(platform::kKeysymPrint, [](platform::GlobalKey::Event) {});
  if (saved.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", saved.c_str(), 1);
  }
  EXPECT_EQ(read.error, "The screen couldn't be read.");
  EXPECT_FALSE(front);
  EXPECT_NE(error.find(":4999"), std::string::npos) << error;
  EXPECT_EQ(key.outcome, platform::GlobalKey::Outcome::NoDisplay);
}

TEST(FrontWindow, WithoutAWindowManagerItIsTheTopLevelWindowOfTheFocus) {
  PrivateXServer server;
  XClient x;
  const xcb_window_t a = x.block(0, 0, 50, 50, 0x808080);
  const xcb_window_t b = x.block(60, 0, 50, 50, 0x404040);
  const xcb_window_t inner = x.child(b, 0xffffff);
  x.focus(a);
  EXPECT_EQ(platform::front_window(), std::optional<std::uint32_t>(a));
  x.focus(inner);
  EXPECT_EQ(platform::front_window(), std::optional<std::uint32_t>(b));
  x.focus(XCB_INPUT_FOCUS_POINTER_ROOT);
  EXPECT_EQ(platform::front_window(), std::nullopt);
  xcb_set_input_focus(x.c(), XCB_INPUT_FOCUS_NONE, XCB_WINDOW_NONE, XCB_CURRENT_TIME);
  x.sync();
  EXPECT_EQ(platform::front_window(), std::nullopt);
  // The origin of a window's inside on the screen.
  const auto origin = platform::window_origin(inner);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->x, 62);
  EXPECT_EQ(origin->y, 2);
}

TEST(Session, OnlyAnX11SessionCanReadTheScreen) {
  const char* old = std::getenv("WAYLAND_DISPLAY");
  const std::string saved = old ? old : "";
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_TRUE(platform::x11_session("xcb"));
  EXPECT_FALSE(platform::x11_session("wayland"));
  EXPECT_FALSE(platform::x11_session("offscreen"));
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(platform::x11_session("xcb"));
  if (saved.empty()) {
    ::unsetenv("WAYLAND_DISPLAY");
  } else {
    ::setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
  }
}

// The PrintScreen key on a private server, with a counter of the screenshots it would start.
class PrintKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_ = platform::GlobalKey::take(platform::kKeysymPrint, [this](platform::GlobalKey::Event e) {
      if (e == platform::GlobalKey::Event::Release) {
        ++releases_;
        print_.release();
      } else {
        ++presses_;
        if (print_.press()) ++starts_;
      }
    });
    ASSERT_EQ(start_.outcome, platform::GlobalKey::Outcome::Taken) << start_.detail;
  }

  // Every key event sent before has arrived: one more plain press and release of Print, sent
  // after them, has come through (the server hands a client its events in order). Its own press,
  // release and start are taken off the counts again.
  void settle() {
    const int releases = releases_.load();
    ASSERT_TRUE(xdotool({"key", "Print"}));
    ASSERT_TRUE(eventually([&] { return releases_.load() == releases + 1; })) << "the marker press did not arrive";
    --presses_;
    --releases_;
    --starts_;
  }

  PrivateXServer server_;
  XClient x_;
  platform::GlobalKey::Start start_;
  shot::PrintKeyState print_;
  std::atomic<int> presses_{0}, releases_{0}, starts_{0};
};

TEST_F(PrintKeyTest, PrintAloneStartsOncePerPress) {
  ASSERT_TRUE(xdotool({"key", "Print"}));
  ASSERT_TRUE(eventually([&] { return releases_ == 1; }));
  EXPECT_EQ(starts_, 1);
  ASSERT_TRUE(xdotool({"key", "Print"}));
  ASSERT_TRUE(eventually([&] { return releases_ == 2; }));
  EXPECT_EQ(starts_, 2);
}

TEST_F(PrintKeyTest, HoldingTheKeyStartsOnce) {
  ASSERT_TRUE(xdotool({"keydown", "Print", "sleep", "1.2", "keyup", "Print"}));
  ASSERT_TRUE(eventually([&] { return releases_ >= 1; }));
  settle();
  EXPECT_GT(presses_, 1) << "the server repeated the held key";
  EXPECT_EQ(releases_, 1) << "repeats come as presses only";
  EXPECT_EQ(starts_, 1);
}

TEST_F(PrintKeyTest, TheLocksDoNotMatter) {
  ASSERT_TRUE(xdotool({"key", "Num_Lock", "Caps_Lock"}));
  ASSERT_TRUE(xdotool({"key", "Print"}));
  ASSERT_TRUE(eventually([&] { return releases_ == 1; }));
  EXPECT_EQ(starts_, 1);
  ASSERT_TRUE(xdotool({"key", "Num_Lock", "Caps_Lock"}));  // off again
}

TEST_F(PrintKeyTest, WithAModifierTheKeyReachesOtherPrograms) {
  const xcb_window_t window = x_.block(10, 10, 100, 100, 0x202020);
  x_.focus(window);
  x_.key_presses();
  for (const char* chord : {"shift+Print", "ctrl+Print", "alt+Print", "super+Print"}) {
    SCOPED_TRACE(chord);
    ASSERT_TRUE(xdotool({"key", chord}));
    std::vector<xcb_key_press_event_t> got;
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : x_.key_presses()) got.push_back(e);
      return got.size() >= 2;  // the modifier and Print
    })) << "the focused window received "
        << got.size() << " presses";
  }
  settle();
  EXPECT_EQ(presses_, 0);
  EXPECT_EQ(starts_, 0);
}

TEST(PrintKeyHeld, AnotherProgramHoldingTheKeyIsReported) {
  PrivateXServer server;
  XClient other;
  const xcb_keycode_t print = other.keycode_of(platform::kKeysymPrint);
  ASSERT_NE(print, 0);
  xcb_grab_key(other.c(), 0, other.root(), XCB_MOD_MASK_ANY, print, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  other.sync();
  const auto start = platform::GlobalKey::take(platform::kKeysymPrint, [](platform::GlobalKey::Event) {});
  EXPECT_EQ(start.outcome, platform::GlobalKey::Outcome::HeldByOther);
  EXPECT_FALSE(start.key);
  // What we did take was given back: the other program's grab still works after it lets go and
  // a fresh take succeeds.
  xcb_ungrab_key(other.c(), print, other.root(), XCB_MOD_MASK_ANY);
  other.sync();
  const auto again = platform::GlobalKey::take(platform::kKeysymPrint, [](platform::GlobalKey::Event) {});
  EXPECT_EQ(again.outcome, platform::GlobalKey::Outcome::Taken) << again.detail;
}

}  // namespace
}  // namespace kova::test
