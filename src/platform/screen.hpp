#pragma once
// The desktop session's screen: reading its pixels, the window in front, spreading a full-screen
// window over every monitor, and one global key taken from the session. Any thread; each call
// opens its own connection to the display server, so nothing here shares the toolkit's.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::platform {

// Whether the screen can be read and global keys taken: only in an X11 session, that is when the
// toolkit runs on X11 ("xcb") and no Wayland display is named in the environment.
bool x11_session(std::string_view toolkit_platform);

struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The whole screen (every monitor together). Its top-left corner is (0, 0) on X11. On failure
// nullopt, with the reason in *error when given.
std::optional<ScreenSize> screen_size(std::string* error = nullptr);

// Pixels of a rectangle of the screen, copied 1:1.
struct ScreenRead {
  std::string error;               // empty on success
  std::vector<std::uint8_t> rgba;  // width × height × 4: rows top-down, red, green, blue, 255
  bool ok() const { return error.empty(); }
};

// Reads the rectangle (screen pixels). Parts that lie off the screen come back black. width and
// height must be positive and the byte count must fit in memory; an X error is returned as text,
// never raised.
ScreenRead read_screen(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height);

// The whole screen in the toolkit's 32-bit form: one word 0xffRRGGBB a pixel in the machine's
// byte order, rows top-down `stride` bytes apart. On the usual 24-bit screens of a little-endian
// machine that is the server's own answer (blue, green, red, pad), kept as it came with only its
// pad byte set; other pixel layouts are converted.
struct ScreenPixels {
  std::string error;  // empty on success
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::shared_ptr<std::uint8_t> data;  // owns the pixels
  bool ok() const { return error.empty(); }
};

// Reads the whole screen in one request; an X error is returned as text, never raised.
ScreenPixels read_whole_screen();

// The top-level window in front: the window manager's _NET_ACTIVE_WINDOW, or without a window
// manager the top-level window that holds the input focus. nullopt when no window is in front
// (or the display can't be reached; the reason then goes to *error).
std::optional<std::uint32_t> front_window(std::string* error = nullptr);

// Where a window's inside (its client area) begins on the screen, in screen pixels; nullopt when
// the window or the display can't be reached.
struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
std::optional<ScreenPoint> window_origin(std::uint32_t window);

// Where the pointer is on the screen; nullopt when it is on another screen of the display or the
// display can't be reached.
std::optional<ScreenPoint> pointer_position();

// Whether a compositing manager runs (someone owns _NET_WM_CM_S<screen>): only then do
// see-through windows show what lies beneath them.
bool compositing_manager_running();

// Asks the window manager to spread a full-screen window over all monitors (_NET_WM_FULLSCREEN_MONITORS).
// Does nothing with a single monitor; failures are ignored.
void span_all_monitors(std::uint32_t window);

// One key without modifiers, taken from the whole session while the object lives: the key is
// grabbed for every combination of Num Lock, Caps Lock and Scroll Lock, so it is caught whatever
// those locks show, and for none of Shift, Control, Alt and Super, so those combinations still
// reach other programs. Holding the key reports presses and one release (the server's repeat is
// told apart from real releases).
class GlobalKey {
 public:
  enum class Event { Press, Release };
  using Handler = std::function<void(Event)>;

  enum class Outcome {
    Taken,        // the key is ours; the handler runs on the object's own thread
    HeldByOther,  // another program holds the key (or one of its lock combinations)
    NoKey,        // the keyboard has no key with that symbol
    NoDisplay,    // the display server can't be reached
  };
  struct Start {
    std::unique_ptr<GlobalKey> key;  // set when outcome is Taken
    Outcome outcome = Outcome::NoDisplay;
    std::string detail;  // what went wrong, for a message
  };

  // keysym: the X key symbol (0xff61 is Print).
  static Start take(std::uint32_t keysym, Handler handler);

  // Gives the key back and ends the thread.
  virtual ~GlobalKey() = default;

 protected:
  GlobalKey() = default;
};

inline constexpr std::uint32_t kKeysymPrint = 0xff61;

}  // namespace kova::platform
