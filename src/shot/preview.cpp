/*
 * Turns a preview request in page units into a screen-pixel rectangle (preview_job), sizes the
 * output to the requested width with the rectangle's aspect ratio and without enlarging it
 * (preview_output_size), and cuts and scales that rectangle out of an already read view frame
 * (preview_frame). PreviewCalls serves concurrent calls: it refuses calls beyond its limit, lets
 * only the first caller for a view run the read while later callers for that view wait for it, and
 * computes each distinct request once per read, sharing the result through a shared future.
 */
#include "shot/preview.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <future>
#include <limits>
#include <utility>
#include <vector>

namespace kova::shot {

std::int32_t round_saturated(double v) {
  if (std::isnan(v)) return 0;
  // Values at or past the int32 limits saturate: 3e9 gives 2147483647.
  const double r = std::round(v);  // half away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

namespace {
// clamp that never asserts on an empty range (hi below lo gives lo) and passes NaN on as lo.
double clamp_to(double v, double lo, double hi) {
  if (std::isnan(v)) return lo;
  return std::max(lo, std::min(v, hi));
}
std::int32_t add_saturated(std::int64_t a, std::int64_t b, std::int64_t c) {
  // The sum is taken in 64 bits, so large offsets can't overflow before the clamp.
  const std::int64_t sum = a + b + c;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

PreviewJob preview_job(const PreviewRequest& q, const PreviewGeometry& g) {
  // A non-positive scale counts as 1; a 1600 × 1200 view at scale 2 gives an 800 × 600 page area
  // into which x, y, w and h are clamped.
  const double s = g.scale > 0 ? g.scale : 1;
  const double vw = g.view_w / s;
  const double vh = g.view_h / s;
  const double x = clamp_to(q.x, 0, vw);
  const double y = clamp_to(q.y, 0, vh);
  // Width and height are limited to what remains after x and y, so the rectangle stays inside the
  // view.
  const double w = clamp_to(q.w, 0, vw - x);
  const double h = clamp_to(q.h, 0, vh - y);
  PreviewJob job;
  job.left = add_saturated(g.inner_x, g.view_x, round_saturated(x * s));
  job.top = add_saturated(g.inner_y, g.view_y, round_saturated(y * s));
  job.width = round_saturated(w * s);
  job.height = round_saturated(h * s);
  // The requested output width is held to 32–800 pixels.
  job.limit = std::clamp<std::uint32_t>(q.width, 32, 800);
  return job;
}

PreviewSize preview_output_size(const PreviewJob& job) {
  if (job.width <= 0 || job.height <= 0) return {};
  const auto ow = static_cast<std::int32_t>(std::min<std::int64_t>(job.limit, job.width));
  // The height keeps the aspect ratio and is at least 1: a 1000 × 10 cut with limit 800 gives 800
  // × 8.
  const std::int32_t oh = std::max<std::int32_t>(1, round_saturated(static_cast<double>(ow) * job.height / job.width));
  return {ow, oh};
}

Result<Bytes> preview_frame(const PreviewJob& job, const CapturedFrame& view) {
  Result<Bytes> r;
  // The rectangle inside the view's pixels.
  const std::int64_t left = std::clamp<std::int64_t>(job.left, 0, view.width);
  const std::int64_t top = std::clamp<std::int64_t>(job.top, 0, view.height);
  const std::int64_t right = std::clamp<std::int64_t>(std::int64_t{job.left} + job.width, left, view.width);
  const std::int64_t bottom = std::clamp<std::int64_t>(std::int64_t{job.top} + job.height, top, view.height);
  PreviewJob inside = job;
  inside.width = static_cast<std::int32_t>(right - left);
  inside.height = static_cast<std::int32_t>(bottom - top);
  const PreviewSize size = preview_output_size(inside);
  // The size check keeps the row copies below inside the pixel buffer.
  if (size.width <= 0 || view.pixels.size() != std::size_t{4} * view.width * view.height) {
    r.error = kNothingToRead;
    return r;
  }
  const auto w = static_cast<std::size_t>(inside.width);
  const auto h = static_cast<std::size_t>(inside.height);
  const auto x0 = static_cast<std::size_t>(left);
  const auto y0 = static_cast<std::size_t>(top);
  Bytes cut(4 * w * h);
  for (std::size_t row = 0; row < h; ++row) {
    const auto from = view.pixels.begin() + static_cast<std::ptrdiff_t>(4 * ((y0 + row) * view.width + x0));
    std::copy(from, from + static_cast<std::ptrdiff_t>(4 * w), cut.begin() + static_cast<std::ptrdiff_t>(4 * row * w));
  }
  const auto ow = static_cast<std::uint32_t>(size.width);
  const auto oh = static_cast<std::uint32_t>(size.height);
  Bytes pixels = scale_rgba(std::move(cut), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), ow, oh);
  r.value = capture_bytes(ow, oh, pixels);
  return r;
}

// One read of a view's pixels, shared by every caller that arrived while it was under way; done,
// pixels and pictures are guarded by mutex, and done_cv signals done.
struct PreviewCalls::Read {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::shared_ptr<const ViewPixels> pixels;
  // The pictures made of these pixels so far, by request.
  std::vector<std::pair<PreviewRequest, std::shared_future<std::shared_ptr<const Result<Bytes>>>>> pictures;
};

namespace {
bool same_request(const PreviewRequest& a, const PreviewRequest& b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h && a.width == b.width;
}
}  // namespace

Result<Bytes> PreviewCalls::answer(const std::string& view, const PreviewRequest& request,
                                   const std::function<ViewPixels()>& read) {
  std::shared_ptr<Read> shared;
  bool reader = false;
  {
    std::lock_guard lock(mutex_);
    // calls_ counts every call in progress, waiters included; once it reaches limit_, new calls
    // are refused at once.
    if (calls_ >= limit_) {
      Result<Bytes> refused;
      refused.error = kTooManyPreviews;
      return refused;
    }
    ++calls_;
    // The first caller for a view creates the Read and becomes its reader; later callers share it
    // until it is erased.
    std::shared_ptr<Read>& under_way = reading_[view];
    if (!under_way) {
      under_way = std::make_shared<Read>();
      reader = true;
    }
    shared = under_way;
  }
  // Leave's destructor decrements calls_ on every path out of the function, exceptions included.
  struct Leave {
    PreviewCalls& calls;
    ~Leave() {
      std::lock_guard lock(calls.mutex_);
      --calls.calls_;
    }
  } leave{*this};

  if (reader) {
    auto pixels = std::make_shared<ViewPixels>();
    try {
      *pixels = read();
    } catch (const std::exception& e) {
      // A throwing read becomes an error that every waiter receives, instead of an exception
      // leaving the function.
      pixels->error = e.what();
    }
    {
      std::lock_guard lock(mutex_);
      // Erased before done is set, so a call arriving from here on starts a fresh read.
      reading_.erase(view);  // a call from now on reads again
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->pixels = std::move(pixels);
      shared->done = true;
    }
    shared->done_cv.notify_all();
  } else {
    std::unique_lock lock(shared->mutex);
    shared->done_cv.wait(lock, [&] { return shared->done; });
  }
  // The reader and every waiter alike go through picture(), so equal requests on one read are
  // computed once.
  return *picture(*shared, request);
}

std::size_t PreviewCalls::under_way() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::shared_ptr<const Result<Bytes>> PreviewCalls::picture(Read& read, const PreviewRequest& request) {
  std::promise<std::shared_ptr<const Result<Bytes>>> made;
  std::shared_future<std::shared_ptr<const Result<Bytes>>> asked_before;
  {
    std::lock_guard lock(read.mutex);
    for (const auto& [asked, picture] : read.pictures)
      if (same_request(asked, request)) asked_before = picture;
    // The first asker registers its future before computing, so an equal request that arrives
    // meanwhile waits on it.
    if (!asked_before.valid()) read.pictures.emplace_back(request, made.get_future().share());
  }
  if (asked_before.valid()) return asked_before.get();
  auto result = std::make_shared<Result<Bytes>>();
  const ViewPixels& pixels = *read.pixels;
  try {
    if (!pixels.error.empty()) {
      result->error = pixels.error;
    } else {
      PreviewGeometry geometry;
      geometry.scale = pixels.scale;
      geometry.view_w = static_cast<std::int32_t>(pixels.pixels.width);
      geometry.view_h = static_cast<std::int32_t>(pixels.pixels.height);
      *result = preview_frame(preview_job(request, geometry), pixels.pixels);
    }
  } catch (const std::exception& e) {
    // An exception leaves no partial value behind, only the error text.
    result->value.reset();
    result->error = e.what();
  }
  // Set on every path, including after an exception, so callers blocked on this request are
  // released.
  made.set_value(result);
  return result;
}

PreviewCalls& preview_calls() {
  static PreviewCalls calls;
  return calls;
}

}  // namespace kova::shot
