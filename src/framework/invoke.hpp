#pragma once
// One page-to-program call as the command channel delivers it, and the handle that answers it.
// Qt-free: the dispatcher, argument reading and their tests depend only on this header.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/json.hpp"

namespace fw {

// Where a call comes from. Both labels come from our own bookkeeping of the web view that
// carries the channel; the origin is read by the framework's script in a private script world
// of the calling document's main frame, which the page's own scripts cannot reach.
struct Origin {
  bool local = false;  // the document is on the local-page origin
  std::string url;     // the calling document's URL (empty for local calls is allowed)
};

struct CallSite {
  std::string window;   // label of the window that holds the calling web view
  std::string webview;  // label of the calling web view
  Origin origin;
};

struct Header {
  std::string name;  // lower-case
  std::string value;
};

// What a call is answered with: a JSON value, raw bytes or an error sentence.
struct Answer {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;  // compact JSON text (Json) or the error sentence (Error)
  Bytes bytes;       // Bytes
};

// Answers a call exactly once, from any thread. A responder dropped without an answer answers
// an error, so no call is ever left hanging.
class Responder {
 public:
  using Sink = std::function<void(Answer&&)>;
  explicit Responder(std::string command, Sink sink);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Writes the value as compact JSON; a value that cannot be written (invalid UTF-8 in a
  // string) answers an error with the writer's text instead.
  void resolve(const Json& value);
  void resolve_bytes(Bytes bytes);
  void reject(std::string sentence);
  bool answered() const { return answered_.load(); }
  const std::string& command() const { return command_; }

 private:
  bool claim();
  std::string command_;
  Sink sink_;
  std::atomic<bool> answered_{false};
};

// The program side of a channel that a page created to receive a stream of messages.
//
// Flow control: the page's side acknowledges each byte message once the page's handler has
// finished with it, so a sender can hold back while the page lags behind.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint64_t id() const = 0;
  // Both return false once the page's side is gone.
  virtual bool send_bytes(Bytes data) = 0;
  virtual bool send_json(const Json& value) = 0;
  // Bytes of byte messages sent that the page has not yet finished with; 0 once the page is gone.
  virtual std::size_t unacknowledged() const { return 0; }
  // Waits until at most limit bytes are unacknowledged, or the timeout has passed; true when so.
  virtual bool wait_unacknowledged_below(std::size_t limit, std::chrono::milliseconds timeout) {
    (void)timeout;
    return unacknowledged() <= limit;
  }
};

struct Invoke {
  std::string command;
  // JSON arguments, or a raw body. A raw body may come with request headers.
  std::variant<Json, Bytes> payload = Json::object();
  std::vector<Header> headers;
  CallSite site;
  std::shared_ptr<Responder> responder;
  // Resolves a channel id found in the arguments to the channel of the calling page.
  std::function<std::shared_ptr<Channel>(std::uint64_t)> channel_lookup;

  bool has_raw_body() const { return std::holds_alternative<Bytes>(payload); }
  const Json* json_args() const { return std::get_if<Json>(&payload); }
  const Bytes* raw_body() const { return std::get_if<Bytes>(&payload); }
  // The value of a request header by case-insensitive name, or nullptr.
  const std::string* header(std::string_view name) const;
};

// Returns true when it took the call (and then answers it, now or later); false for a name it
// does not know, which the framework answers with "Command <name> not found".
using InvokeHandler = std::function<bool(Invoke&)>;

// The admission check: true admits the call. The framework answers a refused call with
// "Command <key> not allowed by ACL" and does nothing else.
using AdmissionHook = std::function<bool(std::string_view key, const CallSite& site)>;

std::string not_found_text(std::string_view key);
std::string not_allowed_text(std::string_view key);

}  // namespace fw
