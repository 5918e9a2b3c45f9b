#pragma once
// The portal's preview capture: a rectangle of the calling web view, named in its CSS pixels, cut
// from the web view's own rendering (never from the screen, where another window or web view may
// lie over it) and shrunk to a wanted width. The arithmetic and the sharing of reads between
// calls are Qt-free and tested on their own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shot/capture.hpp"

namespace kova::shot {

// The calling page is not the one on show (a hidden tab, or one waiting beside the window).
inline constexpr const char* kNotOnShow = "The page isn't on show.";

// What the page asks for (CSS pixels of web view "main", from its top-left corner).
struct PreviewRequest {
  double x = 0, y = 0, w = 0, h = 0;
  std::uint32_t width = 0;  // the wanted width of the picture
};

// Where web view "main" is: its window's scale factor, the window's client origin on the screen
// and the web view's place and size inside it, all in physical pixels.
struct PreviewGeometry {
  double scale = 1;
  std::int32_t inner_x = 0, inner_y = 0;
  std::int32_t view_x = 0, view_y = 0;
  std::int32_t view_w = 0, view_h = 0;
};

// The screen rectangle to read and the widest picture wanted.
struct PreviewJob {
  std::int32_t width = 0, height = 0;
  std::uint32_t limit = 0;
  std::int32_t left = 0, top = 0;
};

// Rounds half away from zero and saturates to the signed 32-bit range; NaN gives 0.
std::int32_t round_saturated(double v);

// Clamps the request to the web view and converts it to screen pixels.
PreviewJob preview_job(const PreviewRequest& request, const PreviewGeometry& geometry);

// The picture's size for a job: at most `limit` wide, the rectangle's aspect kept, at least one
// row. Zero sizes when the rectangle is empty.
struct PreviewSize {
  std::int32_t width = 0, height = 0;
};
PreviewSize preview_output_size(const PreviewJob& job);

// Cuts the job's rectangle out of the web view's own pixels (the job's left and top counted from
// the web view's top-left corner) and answers CaptureBytes: at most `limit` pixels wide, aspect
// kept, at least one row. What lies outside the view's pixels is not read.
Result<Bytes> preview_frame(const PreviewJob& job, const CapturedFrame& view);

// A web view's own pixels as a preview reads them (with the scale factor of its window), or the
// sentence that stands for them.
struct ViewPixels {
  std::string error;
  double scale = 1;
  CapturedFrame pixels;
};

inline constexpr std::size_t kMaxPreviewCalls = 16;
inline constexpr const char* kTooManyPreviews = "Too many previews at once; try again.";

// The preview calls under way. A web view is read once for all the calls that come while a read of
// it is under way, and the calls of one read that ask for the same rectangle and width share one
// picture; so a storm of calls costs the GUI thread one read at a time. At most `limit` calls are
// under way at once (each holds its picture until it is answered): one more is refused with
// kTooManyPreviews. Any thread.
class PreviewCalls {
 public:
  explicit PreviewCalls(std::size_t limit = kMaxPreviewCalls) : limit_(limit) {}

  // The picture for one call of web view `view`. `read` reads the view's pixels, on this thread,
  // when no read of it is under way; what it throws becomes the sentence of every call of that read.
  Result<Bytes> answer(const std::string& view, const PreviewRequest& request, const std::function<ViewPixels()>& read);

  // The calls under way now.
  std::size_t under_way();

 private:
  struct Read;
  std::shared_ptr<const Result<Bytes>> picture(Read& read, const PreviewRequest& request);

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t calls_ = 0;
  std::map<std::string, std::shared_ptr<Read>> reading_;  // the read under way of each web view
};

PreviewCalls& preview_calls();

}  // namespace kova::shot
