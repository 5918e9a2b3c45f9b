#pragma once
// Watches what the X screen shows while a window of the program opens over it: small patches of the
// root window read again and again, as fast as the server answers, on a connection of its own, from
// start() to stop(). Every read of a patch that differs from what it showed when expect() was called
// is kept, with its time after the first window that mapped on the screen since start() (a window
// manager's frame or, without one, the window itself). A sign patch tells when something the
// program draws itself over the screen (a page's own element) has come on the screen.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kova::test {

class ScreenWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPatch = 4;  // a patch's side in pixels

  struct Point {
    int x = 0, y = 0;
  };
  // A read of a patch that was not what it had to be.
  struct Wrong {
    std::size_t patch = 0;
    double ms_after_map = 0;  // before the map: minus the time since start()
    std::uint32_t seen = 0;   // the first pixel that differed, 0xRRGGBB
    std::uint32_t wanted = 0;
  };
  // Whether the sign shows, given the pixel at the sign's point now and what it was at expect().
  using Sign = std::function<bool(std::uint32_t now, std::uint32_t before)>;

  ScreenWatch(std::vector<Point> patches, Point sign_at, Sign sign)
      : patches_(std::move(patches)), sign_at_(sign_at), sign_(std::move(sign)) {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~ScreenWatch() {
    stop();
    xcb_disconnect(c_);
  }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // The pixel at a point now, 0xRRGGBB (0 when the server did not answer).
  std::uint32_t pixel(Point p) {
    const std::vector<std::uint32_t> one = read(p, 1);
    return one.empty() ? 0 : one[0];
  }

  // Besides what a patch showed at expect(), a read may show what this accepts (the screen under a
  // dimming, say): ok(seen, wanted) for each pixel. Call before start().
  void also_accept(std::function<bool(std::uint32_t seen, std::uint32_t wanted)> ok) { also_ = std::move(ok); }

  // What the patches show now is what they must go on showing.
  void expect() {
    expected_.clear();
    for (const Point& p : patches_) expected_.push_back(read(p, kPatch));
    sign_before_ = read(sign_at_, 1).at(0);
  }

  void start() {
    stop();
    {
      std::lock_guard lock(mutex_);
      wrong_.clear();
      wrong_count_ = 0;
      last_wrong_.reset();
      mapped_.reset();
      signed_.reset();
      reads_after_map_ = 0;
      reads_after_sign_ = 0;
    }
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) std::free(e);
    started_ = Clock::now();
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // The first wrong reads (up to 64), how many there were and the last one.
  std::vector<Wrong> wrong() const {
    std::lock_guard lock(mutex_);
    return wrong_;
  }
  std::size_t wrong_count() const {
    std::lock_guard lock(mutex_);
    return wrong_count_;
  }
  std::optional<Wrong> last_wrong() const {
    std::lock_guard lock(mutex_);
    return last_wrong_;
  }
  std::optional<Clock::time_point> mapped_at() const {
    std::lock_guard lock(mutex_);
    return mapped_;
  }
  std::optional<Clock::time_point> sign_at() const {
    std::lock_guard lock(mutex_);
    return signed_;
  }
  Clock::time_point started_at() const { return started_; }
  // Rounds of reads (every patch once) since the map, and since the sign first showed.
  std::size_t reads_after_map() const {
    std::lock_guard lock(mutex_);
    return reads_after_map_;
  }
  std::size_t reads_after_sign() const {
    std::lock_guard lock(mutex_);
    return reads_after_sign_;
  }

  // A wrong read as text, for a failure message.
  static std::string describe(const Wrong& w) {
    char text[96];
    std::snprintf(text, sizeof text, "patch %zu at %+.1f ms: #%06X where #%06X was", w.patch, w.ms_after_map,
                  static_cast<unsigned>(w.seen), static_cast<unsigned>(w.wanted));
    return text;
  }

 private:
  // The patch's pixels as 0xRRGGBB, rows top-down; empty when the server did not answer.
  std::vector<std::uint32_t> read(Point p, int side) {
    auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(p.x),
                                static_cast<std::int16_t>(p.y), static_cast<std::uint16_t>(side),
                                static_cast<std::uint16_t>(side), ~0u);
    xcb_get_image_reply_t* image = xcb_get_image_reply(c_, cookie, nullptr);
    std::vector<std::uint32_t> out;
    if (!image) return out;
    const int length = xcb_get_image_data_length(image);
    const std::uint8_t* bgrx = xcb_get_image_data(image);
    for (int i = 0; i + 3 < length && static_cast<int>(out.size()) < side * side; i += 4)
      out.push_back(static_cast<std::uint32_t>(bgrx[i + 2]) << 16 | static_cast<std::uint32_t>(bgrx[i + 1]) << 8 |
                    bgrx[i]);
    std::free(image);
    return out;
  }

  void note_maps() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
        const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(e);
        std::lock_guard lock(mutex_);
        if (!mapped_ && map->event == root_) mapped_ = Clock::now();
      }
      std::free(e);
    }
  }

  void run() {
    while (running_) {
      note_maps();
      const Clock::time_point at = Clock::now();
      std::vector<Wrong> found;
      for (std::size_t i = 0; i < patches_.size(); ++i) {
        const std::vector<std::uint32_t> now = read(patches_[i], kPatch);
        if (now.empty()) continue;
        for (std::size_t k = 0; k < now.size() && k < expected_[i].size(); ++k)
          if (now[k] != expected_[i][k] && !(also_ && also_(now[k], expected_[i][k]))) {
            found.push_back(Wrong{i, 0, now[k], expected_[i][k]});
            break;
          }
      }
      const std::vector<std::uint32_t> sign = read(sign_at_, 1);
      const bool sign_shows = !sign.empty() && sign_(sign[0], sign_before_);
      std::lock_guard lock(mutex_);
      for (Wrong& w : found) {
        w.ms_after_map = mapped_ ? std::chrono::duration<double, std::milli>(at - *mapped_).count()
                                 : -std::chrono::duration<double, std::milli>(at - started_).count();
        if (wrong_.size() < 64) wrong_.push_back(w);
        ++wrong_count_;
        last_wrong_ = w;
      }
      if (mapped_) ++reads_after_map_;
      if (mapped_ && sign_shows && !signed_) signed_ = at;
      if (signed_) ++reads_after_sign_;
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<Point> patches_;
  Point sign_at_;
  Sign sign_;
  std::function<bool(std::uint32_t, std::uint32_t)> also_;
  std::vector<std::vector<std::uint32_t>> expected_;
  std::uint32_t sign_before_ = 0;
  std::thread thread_;
  std::atomic<bool> running_{false};
  Clock::time_point started_{};
  mutable std::mutex mutex_;
  std::vector<Wrong> wrong_;
  std::size_t wrong_count_ = 0;
  std::optional<Wrong> last_wrong_;
  std::optional<Clock::time_point> mapped_;
  std::optional<Clock::time_point> signed_;
  std::size_t reads_after_map_ = 0;
  std::size_t reads_after_sign_ = 0;
};

}  // namespace kova::test
