// The screenshot logic that needs no display: the raw frame format, scaling, the preview's
// clamping and rounding and the sharing of its reads between calls, screenshot ids, the kept pictures and the
// PrintScreen key's state.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shot/capture.hpp"
#include "shot/handover.hpp"
#include "shot/hotkey.hpp"
#include "shot/preview.hpp"

namespace kova::shot {
namespace {

TEST(CaptureBytes, SizeLittleEndianThenThePixels) {
  const Bytes pixels = {1, 2, 3, 255, 4, 5, 6, 255};
  const Bytes out = capture_bytes(0x01020304u, 0xA0B0C0D0u, pixels);
  EXPECT_EQ(out, (Bytes{4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0, 1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(FrameSlot, KeepsCopiesAndEmpties) {
  FrameSlot slot;
  EXPECT_TRUE(slot.empty());
  EXPECT_FALSE(slot.copy_bytes());
  slot.store(CapturedFrame{1, 1, {9, 8, 7, 255}});
  EXPECT_EQ(slot.copy_bytes(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 9, 8, 7, 255}));
  EXPECT_EQ(slot.copy_bytes(), slot.copy_bytes());  // the frame stays
  slot.store(CapturedFrame{1, 1, {1, 1, 1, 255}});  // a second start replaces the first
  EXPECT_EQ(slot.copy_bytes(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 255}));
  slot.clear();
  EXPECT_TRUE(slot.empty());
  // The screen as the server sent it: 0xffRRGGBB words in rows `stride` bytes apart (here with a
  // pad word at each row's end), copied out as RGBA rows without the pad.
  const std::uint32_t words[] = {0xff102030u, 0xff405060u, 0xdeadbeefu, 0xff708090u, 0xffa0b0c0u, 0xdeadbeefu};
  auto data = std::shared_ptr<std::uint8_t>(new std::uint8_t[sizeof words], std::default_delete<std::uint8_t[]>());
  std::memcpy(data.get(), words, sizeof words);
  slot.store(platform::ScreenPixels{.error = {}, .width = 2, .height = 2, .stride = 12, .data = data});
  EXPECT_FALSE(slot.empty());
  EXPECT_EQ(slot.copy_bytes(), (Bytes{2,    0,    0,    0,   2,    0,    0,    0,   0x10, 0x20, 0x30, 255,
                                      0x40, 0x50, 0x60, 255, 0x70, 0x80, 0x90, 255, 0xa0, 0xb0, 0xc0, 255}));
  slot.store(CapturedFrame{1, 1, {1, 1, 1, 255}});  // either form replaces the other
  EXPECT_EQ(slot.copy_bytes(), (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 255}));
  slot.clear();
  EXPECT_TRUE(slot.empty());
}

TEST(ScaleRgba, EqualSizesCopyAndShrinkingAverages) {
  const Bytes two_by_two = {0, 0, 0, 255, 100, 0, 0, 255, 0, 200, 0, 255, 0, 0, 40, 255};
  EXPECT_EQ(scale_rgba(two_by_two, 2, 2, 2, 2), two_by_two);
  EXPECT_EQ(scale_rgba(two_by_two, 2, 2, 1, 1), (Bytes{25, 50, 10, 255}));
  EXPECT_EQ(scale_rgba(two_by_two, 2, 2, 2, 1), (Bytes{0, 100, 0, 255, 50, 0, 20, 255}));
  // A fraction: three source pixels into two, the middle one shared half and half.
  const Bytes row = {30, 0, 0, 255, 90, 0, 0, 255, 150, 0, 0, 255};
  EXPECT_EQ(scale_rgba(row, 3, 1, 2, 1), (Bytes{50, 0, 0, 255, 130, 0, 0, 255}));
  // Growing repeats the nearest source pixel.
  EXPECT_EQ(scale_rgba(Bytes{7, 8, 9, 255}, 1, 1, 2, 1), (Bytes{7, 8, 9, 255, 7, 8, 9, 255}));
}

TEST(RoundSaturated, HalfAwayFromZeroAndClamped) {
  EXPECT_EQ(round_saturated(2.5), 3);
  EXPECT_EQ(round_saturated(-2.5), -3);
  EXPECT_EQ(round_saturated(2.49), 2);
  EXPECT_EQ(round_saturated(std::nan("")), 0);
  EXPECT_EQ(round_saturated(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_saturated(-1e12), std::numeric_limits<std::int32_t>::min());
}

struct PreviewCase {
  const char* name;
  PreviewRequest request;
  PreviewGeometry geometry;
  PreviewJob job;
  PreviewSize size;
};

TEST(Preview, ClampsConvertsAndSizes) {
  const PreviewGeometry plain{1.0, 100, 50, 0, 36, 1360, 844};
  const PreviewCase cases[] = {
      {"width 0 gives 32", {0, 0, 200, 100, 0}, plain, {200, 100, 32, 100, 86}, {32, 16}},
      {"width 10 gives 32", {0, 0, 200, 100, 10}, plain, {200, 100, 32, 100, 86}, {32, 16}},
      {"width 5000 gives 800", {0, 0, 1000, 500, 5000}, plain, {1000, 500, 800, 100, 86}, {800, 400}},
      {"1000 × 500 at width 200", {10, 20, 1000, 500, 200}, plain, {1000, 500, 200, 110, 106}, {200, 100}},
      {"125 physical pixels at 1.25 are copied 1:1",
       {8, 8, 100, 40, 400},
       {1.25, 0, 0, 0, 45, 1700, 1055},
       {125, 50, 400, 10, 55},
       {125, 50}},
      {"negative x and y start at the edge", {-50, -20, 100, 100, 400}, plain, {100, 100, 400, 100, 86}, {100, 100}},
      {"cut at the web view's edge", {1300, 800, 500, 500, 400}, plain, {60, 44, 400, 1400, 886}, {60, 44}},
      {"a flat rectangle keeps one row", {0, 0, 1000, 0.4, 100}, plain, {1000, 0, 100, 100, 86}, {0, 0}},
      {"a very flat one still has a row", {0, 0, 1000, 1, 100}, plain, {1000, 1, 100, 100, 86}, {100, 1}},
      {"wholly right of the view", {2000, 10, 50, 50, 100}, plain, {0, 50, 100, 1460, 96}, {0, 0}},
      {"NaN counts as the edge", {std::nan(""), 0, 10, 10, 100}, plain, {10, 10, 100, 100, 86}, {10, 10}},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewJob job = preview_job(c.request, c.geometry);
    EXPECT_EQ(job.width, c.job.width);
    EXPECT_EQ(job.height, c.job.height);
    EXPECT_EQ(job.limit, c.job.limit);
    EXPECT_EQ(job.left, c.job.left);
    EXPECT_EQ(job.top, c.job.top);
    const PreviewSize size = preview_output_size(job);
    EXPECT_EQ(size.width, c.size.width);
    EXPECT_EQ(size.height, c.size.height);
  }
}

TEST(Preview, AnEmptyRectangleIsNothingToRead) {
  PreviewJob job;
  job.width = 0;
  job.height = 10;
  job.limit = 100;
  const CapturedFrame view{4, 4, Bytes(4 * 4 * 4, 255)};
  EXPECT_EQ(preview_frame(job, view).error, "Nothing to read.");
}

// A picture of the page's own pixels: the rectangle is cut out of them 1:1 or shrunk, and what
// lies beyond them (a rounding past the edge) is never read.
TEST(Preview, IsCutFromThePagesOwnPixels) {
  // 4 × 3 pixels; pixel (x, y) is {x, y, 7, 255}.
  CapturedFrame view{4, 3, {}};
  for (std::uint8_t y = 0; y < 3; ++y)
    for (std::uint8_t x = 0; x < 4; ++x) view.pixels.insert(view.pixels.end(), {x, y, 7, 255});
  struct Case {
    std::int32_t left, top, width, height;
    std::uint32_t limit;
    Bytes answer;
  };
  const Case cases[] = {
      {1, 1, 2, 1, 32, {2, 0, 0, 0, 1, 0, 0, 0, 1, 1, 7, 255, 2, 1, 7, 255}},
      {3, 2, 5, 5, 32, {1, 0, 0, 0, 1, 0, 0, 0, 3, 2, 7, 255}},  // cut at the page's edge
      {0, 0, 2, 2, 1, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 7, 255}},   // shrunk: the mean of four
      {-2, -2, 3, 3, 32, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 7, 255}},
  };
  for (const Case& c : cases) {
    const PreviewJob job{.width = c.width, .height = c.height, .limit = c.limit, .left = c.left, .top = c.top};
    const Result<Bytes> frame = preview_frame(job, view);
    ASSERT_TRUE(frame.ok()) << frame.error;
    EXPECT_EQ(*frame.value, c.answer) << c.left << "," << c.top;
  }
  const PreviewJob outside{.width = 2, .height = 2, .limit = 32, .left = 4, .top = 0};
  EXPECT_EQ(preview_frame(outside, view).error, "Nothing to read.");
}

// A read that waits until the test lets it go, counting how often it ran.
class HeldRead {
 public:
  ViewPixels operator()() {
    std::unique_lock lock(mutex_);
    ++reads_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    if (!error_.empty()) throw std::runtime_error(error_);
    ViewPixels pixels;
    pixels.pixels = CapturedFrame{4, 2, Bytes(4 * 4 * 2, 200)};
    return pixels;
  }
  void wait_started(int reads) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reads_ >= reads; });
  }
  void release(std::string error = {}) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    released_ = true;
    changed_.notify_all();
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reads_ = 0;
  bool released_ = false;
  std::string error_;
};

// Calls that come while a read of their web view is under way wait for it and share it: one read
// for them all, whatever rectangle each asks for, and one picture for equal requests. Calls beyond
// the limit are refused at once; once the read is done, the next call reads again.
TEST(PreviewCalls, CallsDuringAReadShareItAndTheLimitRefusesTheRest) {
  PreviewCalls calls(4);
  HeldRead read;
  const PreviewRequest whole{0, 0, 4, 2, 32};
  const PreviewRequest left{0, 0, 2, 2, 32};
  std::vector<Result<Bytes>> answers(3);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { answers[0] = calls.answer("main", whole, [&] { return read(); }); });
  read.wait_started(1);
  threads.emplace_back([&] { answers[1] = calls.answer("main", whole, [&] { return read(); }); });
  threads.emplace_back([&] { answers[2] = calls.answer("main", left, [&] { return read(); }); });
  // Another web view reads on its own, and the limit of four counts every call under way.
  HeldRead other;
  Result<Bytes> tab;
  threads.emplace_back([&] { tab = calls.answer("tab", whole, [&] { return other(); }); });
  other.wait_started(1);
  while (calls.under_way() < 4) std::this_thread::yield();
  EXPECT_EQ(calls.answer("main", left, [] { return ViewPixels{}; }).error, kTooManyPreviews);
  EXPECT_EQ(calls.answer("new", left, [] { return ViewPixels{}; }).error, kTooManyPreviews);
  read.release();
  other.release();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(read.reads(), 1);
  EXPECT_EQ(other.reads(), 1);
  ASSERT_TRUE(answers[0].ok()) << answers[0].error;
  EXPECT_EQ(answers[0].value, answers[1].value);
  ASSERT_TRUE(answers[2].ok());
  EXPECT_EQ(answers[2].value->size(), 8u + 2 * 2 * 4);
  EXPECT_TRUE(tab.ok());
  // The read is over: a new call reads anew.
  int again = 0;
  const Result<Bytes> later = calls.answer("main", whole, [&] {
    ++again;
    ViewPixels pixels;
    pixels.pixels = CapturedFrame{1, 1, Bytes{1, 2, 3, 255}};
    return pixels;
  });
  EXPECT_EQ(again, 1);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later.value, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 255}));
}

// A read that fails (its sentence, or what it throws) answers every call that shared it so.
TEST(PreviewCalls, AFailedReadAnswersEveryCallOfItWithItsSentence) {
  PreviewCalls calls;
  EXPECT_EQ(calls.answer("main", {0, 0, 4, 4, 32},
                         [] {
                           return ViewPixels{"kova isn't in front.", 1, {}};
                         })
                .error,
            "kova isn't in front.");
  HeldRead read;
  std::vector<Result<Bytes>> answers(2);
  std::thread first([&] { answers[0] = calls.answer("main", {0, 0, 4, 4, 32}, [&] { return read(); }); });
  read.wait_started(1);
  std::thread second([&] { answers[1] = calls.answer("main", {1, 1, 2, 2, 32}, [&] { return read(); }); });
  while (calls.under_way() < 2) std::this_thread::yield();
  read.release("kova is shutting down.");
  first.join();
  second.join();
  EXPECT_EQ(answers[0].error, "kova is shutting down.");
  EXPECT_EQ(answers[1].error, "kova is shutting down.");
}

TEST(ScreenshotId, MillisecondsSince1970AsText) {
  using namespace std::chrono;
  EXPECT_EQ(screenshot_id(system_clock::time_point(milliseconds(1765740000123))), "1765740000123");
  EXPECT_EQ(screenshot_id(system_clock::time_point(milliseconds(0))), "0");
  EXPECT_EQ(screenshot_id(system_clock::time_point(milliseconds(-5000))), "0");
  EXPECT_EQ(screenshot_id(system_clock::time_point(microseconds(1999))), "1");
}

TEST(PendingShots, TakenOnceAndReplacedUnderTheSameId) {
  PendingShots shots;
  shots.insert("1", {1, 2, 3});
  shots.insert("1", {4, 5});  // the later picture wins
  shots.insert("2", {6});
  EXPECT_EQ(shots.take("1"), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(shots.take("1"), std::nullopt);
  EXPECT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots.take("3"), std::nullopt);
}

TEST(UnclaimedWait, ThirtySecondsUnlessATestScalesIt) {
  const char* old = std::getenv("KOVA_TEST_TIME_SCALE");
  const std::string saved = old ? old : "";
  ::unsetenv("KOVA_TEST_TIME_SCALE");
  EXPECT_EQ(unclaimed_wait(), std::chrono::milliseconds(30000));
  ::setenv("KOVA_TEST_TIME_SCALE", "0.01", 1);
  EXPECT_EQ(unclaimed_wait(), std::chrono::milliseconds(300));
  for (const char* bad : {"2", "0", "-1", "abc", ""}) {
    ::setenv("KOVA_TEST_TIME_SCALE", bad, 1);
    EXPECT_EQ(unclaimed_wait(), std::chrono::milliseconds(30000)) << bad;
  }
  if (saved.empty()) {
    ::unsetenv("KOVA_TEST_TIME_SCALE");
  } else {
    ::setenv("KOVA_TEST_TIME_SCALE", saved.c_str(), 1);
  }
}

TEST(PrintKeyState, OneStartPerPhysicalPress) {
  PrintKeyState key;
  EXPECT_TRUE(key.press());
  EXPECT_FALSE(key.press());  // repeats while held
  EXPECT_FALSE(key.press());
  key.release();
  EXPECT_TRUE(key.press());
}

}  // namespace
}  // namespace kova::shot
