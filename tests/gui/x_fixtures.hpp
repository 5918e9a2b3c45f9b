#pragma once
// X11 helpers of the screen tests: a private Xvfb of our own (no window manager, so nothing else
// draws on it or takes its keys), a known picture on its root window, plain coloured windows, a
// window that records the keys it receives, and a desktop with a panel along the top.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/session.hpp"  // xdotool, Child

extern char** environ;

namespace kova::test {

// Starts Xvfb on a free display and points DISPLAY at it for this process (and the programs it
// runs); the old DISPLAY comes back when the object goes.
class PrivateXServer {
 public:
  explicit PrivateXServer(int width = 640, int height = 480, const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("Xvfb did not start");
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not report its display");
    if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~PrivateXServer() {
    if (old_display_.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", old_display_.c_str(), 1);
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string old_display_;
};

// One connection to the current DISPLAY, for drawing test pictures.
class XClient {
 public:
  XClient() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XClient() { xcb_disconnect(c_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  int width() const { return screen_->width_in_pixels; }
  int height() const { return screen_->height_in_pixels; }

  // Waits until the server has handled everything sent so far.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // Tiles the root window with a tile whose pixel (x, y) has the colour tile_colour(x, y), each
  // bit of `flip` turned over (another flip changes every pixel).
  static std::uint32_t tile_colour(int x, int y) {
    return (static_cast<std::uint32_t>(x * 4) << 16) | (static_cast<std::uint32_t>(y * 4) << 8) |
           static_cast<std::uint32_t>((x ^ y) * 4 & 0xff);
  }
  static constexpr int kTile = 64;
  void paint_root_pattern(std::uint32_t flip = 0) {
    std::vector<std::uint8_t> data(kTile * kTile * 4);
    for (int y = 0; y < kTile; ++y)
      for (int x = 0; x < kTile; ++x) {
        const std::uint32_t p = tile_colour(x, y) ^ flip;
        std::memcpy(&data[(y * kTile + x) * 4], &p, 4);  // little-endian BGRX
      }
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, pixmap, root(), kTile, kTile);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap, 0, nullptr);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, kTile, kTile, 0, 0, 0, screen_->root_depth,
                  static_cast<std::uint32_t>(data.size()), data.data());
    const std::uint32_t value = pixmap;
    xcb_change_window_attributes(c_, root(), XCB_CW_BACK_PIXMAP, &value);
    xcb_clear_area(c_, 0, root(), 0, 0, 0, 0);
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, pixmap);
    sync();
  }

  // A plain window of one colour (0xRRGGBB) that no window manager moves.
  xcb_window_t block(int x, int y, int w, int h, std::uint32_t rgb, bool override_redirect = true) {
    const xcb_window_t window = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb, override_redirect ? 1u : 0u,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root(), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, window);
    sync();
    return window;
  }

  // A child window inside a parent.
  xcb_window_t child(xcb_window_t parent, std::uint32_t rgb) {
    const xcb_window_t window = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, parent, 2, 2, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(c_, window);
    sync();
    return window;
  }

  // The first keycode whose first symbol is the keysym (0 when none).
  xcb_keycode_t keycode_of(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    for (int i = 0; per > 0 && i < xcb_get_keyboard_mapping_keysyms_length(reply) / per; ++i)
      if (syms[i * per] == keysym) {
        found = static_cast<xcb_keycode_t>(setup->min_keycode + i);
        break;
      }
    std::free(reply);
    return found;
  }

  void focus(xcb_window_t window) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
  }

  // Key presses this client's windows received (drained from the queue).
  std::vector<xcb_key_press_event_t> key_presses() {
    std::vector<xcb_key_press_event_t> out;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS) out.push_back(*reinterpret_cast<xcb_key_press_event_t*>(e));
      std::free(e);
    }
    return out;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// A desktop with a panel that reserves the top of the screen: on the test desktop's own display,
// or on a private Xvfb of the given size with openbox (in the test desktop's configuration) as its
// window manager; then trayer along the top, 28 pixels high, whose strut the window manager keeps
// windows out of (its work area begins below the panel).
class PanelDesktop {
 public:
  static constexpr int kPanel = 28;

  explicit PanelDesktop(int width = 0, int height = 0) {
    if (width > 0) {
      server_.emplace(width, height);
      const char* session = std::getenv("KOVA_TEST_DESKTOP");
      if (!session) throw std::runtime_error("not in the test desktop");
      window_manager_.emplace(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable", "--config-file",
                                                       std::string(session) + "/openbox-rc.xml"},
                              "/dev/null");
      if (!wait_for_root_property("_NET_SUPPORTING_WM_CHECK", "window id"))
        throw std::runtime_error("openbox did not start on the private display");
    }
    // A panel that came up while the window manager was still starting may be left unmanaged,
    // its strut unheard: it is started again then.
    for (int tries = 0; tries < 3; ++tries) {
      panel_.reset();
      panel_.emplace(std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "center", "--widthtype",
                                              "percent", "--width", "100", "--height", std::to_string(kPanel),
                                              "--SetDockType", "true", "--SetPartialStrut", "true"},
                     "/dev/null");
      if (wait_for_root_property("_NET_WORKAREA", "= 0, " + std::to_string(kPanel) + ", ")) return;
    }
    throw std::runtime_error("the panel's strut was not honoured: " +
                             run_program({"xprop", "-root", "_NET_WORKAREA"}).text);
  }

 private:
  static bool wait_for_root_property(const std::string& property, const std::string& part) {
    return eventually(
        [&] {
          return run_program({"xprop", "-root", property}).text.find(part) != std::string::npos;
        },
        std::chrono::seconds(30));
  }

  std::optional<PrivateXServer> server_;
  std::optional<Child> window_manager_;
  std::optional<Child> panel_;
};

}  // namespace kova::test
