#pragma once
// A synchronous client of the DevTools protocol, for driving a real program's web pages from a test body.
//
//   auto page = kova::test::CdpClient::attach(port, kova::test::title_is("kova"));
//   EXPECT_EQ(page.evaluate("1 + 1"), 2);
//   page.click_element("#save");
//   page.wait_for("document.querySelector('#status').textContent === 'Saved'");
//
// No event loop needs to run: every call spins a local QEventLoop until its answer arrives or its timeout
// passes. A QCoreApplication is created on first use when the test has none (a GUI test that needs a
// QApplication creates it before using this client). KOVA_CDP_TRACE=1 in the environment prints every message.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kova::test {

using namespace std::chrono_literals;
using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kDefaultTimeout = 30s;
// How long click_element waits for its element to become clickable.
inline constexpr Timeout kClickTimeout = 20s;

// A failed protocol call, a lost connection or an unexpected answer.
class CdpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something waited for did not happen in time.
class CdpTimeout : public CdpError {
 public:
  using CdpError::CdpError;
};

// The page threw, or a promise it returned was rejected. what() is the exception's text: the message for a
// thrown Error ("TypeError: x is null", without the stack), the reason itself when it is a string.
class CdpEvalError : public CdpError {
 public:
  using CdpError::CdpError;
};

// One entry of http://127.0.0.1:PORT/json.
struct CdpTarget {
  std::string id;
  std::string type;  // "page" for a web view
  std::string title;
  std::string url;
  std::string websocket_url;
};
using TargetPredicate = std::function<bool(const CdpTarget&)>;

TargetPredicate title_is(std::string title);
TargetPredicate url_contains(std::string part);
TargetPredicate any_page();

// GET http://127.0.0.1:PORT + path; returns the body of a 200 answer, throws CdpError otherwise.
std::string devtools_http_get(int port, const std::string& path, Timeout timeout = 2s);
// Whether the DevTools endpoint on the port answers /json/version.
bool devtools_answers(int port);

std::vector<CdpTarget> list_targets(int port);
// Waits until a page target that `match` accepts is listed; throws CdpTimeout listing what was there.
CdpTarget wait_for_target(int port, const TargetPredicate& match, Timeout timeout = kDefaultTimeout);

enum class MouseButton { none, left, middle, right };
enum class MouseEventType { moved, pressed, released, wheel };

// Modifier bits of Input.dispatch*Event.
namespace modifier {
inline constexpr int alt = 1;
inline constexpr int ctrl = 2;
inline constexpr int meta = 4;
inline constexpr int shift = 8;
}  // namespace modifier

class CdpClient {
 public:
  // Opens the target's WebSocket; throws CdpError when it does not connect in time.
  explicit CdpClient(const CdpTarget& target, Timeout connect_timeout = kDefaultTimeout);
  // Waits for a page target that `match` accepts and attaches to it.
  static CdpClient attach(int port, const TargetPredicate& match, Timeout timeout = kDefaultTimeout);
  ~CdpClient();
  CdpClient(CdpClient&&) noexcept;
  CdpClient& operator=(CdpClient&&) noexcept;

  const CdpTarget& target() const;
  bool connected() const;

  // Sends a protocol command and returns its "result"; throws CdpError with the protocol's message.
  nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object(),
                      Timeout timeout = kDefaultTimeout);

  // Evaluates in the page's main world (as a user gesture) and returns the value by value (undefined gives
  // null; NaN, Infinity, -0 and bigints their text). Throws CdpEvalError when it threw or was rejected.
  nlohmann::json evaluate(const std::string& expression, bool await_promise = true, Timeout timeout = kDefaultTimeout);
  // Polls until the expression is truthy; throws CdpTimeout naming it (and the last error, if any).
  void wait_for(const std::string& condition, Timeout timeout = kDefaultTimeout);

  // Events of enabled domains (call("Runtime.enable") etc. first) are kept until taken: returns the params
  // of the oldest unconsumed event with this method, waiting for one if none is there yet.
  nlohmann::json wait_for_event(std::string_view method, Timeout timeout = kDefaultTimeout);

  // The page's visible area as PNG.
  std::vector<std::uint8_t> screenshot_png();

  // Input events go to the page's renderer directly (Qt's own shortcuts do not see them). Coordinates are
  // CSS pixels of the page's viewport.
  void mouse_event(MouseEventType type, double x, double y, MouseButton button = MouseButton::left, int click_count = 1,
                   int modifiers = 0);
  void click(double x, double y, MouseButton button = MouseButton::left, int click_count = 1);
  // Clicks the first element matching the CSS selector as a user would: waits until it exists, is rendered
  // (a non-empty box, not visibility: hidden), is not a disabled control and, scrolled into view, is the
  // topmost element at its centre (or holds it); then clicks that centre. Throws CdpTimeout past the
  // deadline, saying whether no element matches or it is not shown, disabled, or covered by another.
  void click_element(const std::string& css_selector, Timeout timeout = kClickTimeout);
  // Presses and releases one key: a DOM key name ("Enter", "Tab", "Escape", "Backspace", "ArrowDown", "F5",
  // ...) or one printable character. With ctrl, alt or meta no text is typed.
  void key_press(const std::string& key, int modifiers = 0);
  // Types text into the focused element as one input.
  void insert_text(const std::string& text);

  // Reloads the page and waits until the new document has loaded.
  void reload(Timeout timeout = kDefaultTimeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::test
