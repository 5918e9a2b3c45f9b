/*
 * A DevTools protocol client for the tests, in two layers. Plain HTTP over a nonblocking loopback
 * socket reads `/json/list` to find a page target. A QWebSocket to that target then carries JSON
 * requests with rising integer ids; answers are filed by id and events queue in a bounded deque.
 * Every wait runs a nested Qt event loop on the calling thread that the socket's signals quit, so
 * messages are only taken in while some call is waiting. Evaluation, condition polling, clicks
 * with an element probe and key events are all built on `call`.
 */
#include "support/cdp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>

namespace kova::test {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Tests that link gtest_main have no Qt application; QWebSocket and QEventLoop need one.
void ensure_application() {
  // An existing application is reused as it is. The arguments are static because QCoreApplication
  // keeps referring to argc and argv for as long as it lives.
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "kova-test";
  static char* argv[] = {name, nullptr};
  // Deliberately never destroyed: tearing Qt down during static destruction is not worth the risk.
  new QCoreApplication(argc, argv);
}

// Reads errno twice, so it must be called before anything else can change errno. The result looks
// like "<message> (os error <number>)".
std::string errno_text() { return std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")"; }

// Owns one nonblocking IPv4 TCP descriptor and closes it once, also when a step throws. Copying is
// refused so no second close can happen. Because the socket is nonblocking, every step goes
// through wait_ready with a deadline.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (fd_ < 0) throw CdpError("cannot create a socket: " + errno_text());
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Clamps to zero once the deadline has passed, so poll returns at once and the caller reports a
// timeout instead of blocking. For example, 30 ms left gives 30, and 5 ms overdue gives 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket is ready for `events`; throws CdpTimeout at the deadline.
void wait_ready(int fd, short events, Clock::time_point deadline, const std::string& what) {
  for (;;) {
    pollfd p{fd, events, 0};
    // An interrupted poll goes round again with the time left recomputed, so signals never stretch
    // the deadline.
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return;
    if (n == 0) throw CdpTimeout("timed out " + what);
    if (errno != EINTR) throw CdpError("poll failed " + what + ": " + errno_text());
  }
}

void connect_loopback(const Socket& socket, int port, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string where = "connecting to 127.0.0.1:" + std::to_string(port);
  // On loopback a nonblocking connect may finish at once; otherwise it reports EINPROGRESS and
  // completes in the background.
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
  if (errno != EINPROGRESS) throw CdpError(where + ": " + errno_text());
  wait_ready(socket.fd(), POLLOUT, deadline, where);
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) {
    // Put back into errno so that errno_text names the connect failure rather than whatever the
    // last call left behind.
    errno = error;
    throw CdpError(where + ": " + errno_text());
  }
}

void send_all(const Socket& socket, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    wait_ready(socket.fd(), POLLOUT, deadline, "sending an HTTP request");
    // send may take only part of the data; the rest goes on the next round. EAGAIN and EINTR lead
    // back to wait_ready.
    ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw CdpError("sending an HTTP request: " + errno_text());
    if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The head is lowercased so that the header name matches in any case. stoul skips the blank after
// the colon and stops at the "\r", so "Content-Length: 42\r\n" gives 42.
std::optional<std::size_t> content_length(std::string_view head) {
  static constexpr std::string_view kName = "content-length:";
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find(kName);
  if (at == std::string::npos) return std::nullopt;
  return std::stoul(lower.substr(at + kName.size()));
}

// Reads an HTTP/1.1 answer until its body is complete (by Content-Length) or the peer closes.
std::string read_answer(const Socket& socket, Clock::time_point deadline) {
  std::string data;
  char buffer[16384];
  for (;;) {
    // With the head ending at 100 and a length of 42, the answer is complete at 146 bytes, and any
    // bytes past that are left out.
    auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto length = content_length(std::string_view(data).substr(0, head_end));
      if (length && data.size() >= head_end + 4 + *length) return data.substr(0, head_end + 4 + *length);
    }
    wait_ready(socket.fd(), POLLIN, deadline, "reading an HTTP answer");
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    // The peer closed the connection. Whatever has arrived is returned, and body_of_ok_answer
    // decides whether it is enough. The request asks for Connection: close, so an answer without
    // Content-Length ends here.
    if (n == 0) return data;
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw CdpError("reading an HTTP answer: " + errno_text());
    if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string body_of_ok_answer(const std::string& answer, const std::string& url) {
  auto line_end = answer.find("\r\n");
  auto head_end = answer.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) {
    throw CdpError("GET " + url + " gave an incomplete answer");
  }
  std::string status_line = answer.substr(0, line_end);
  // "HTTP/1.1 200 OK" passes this check. "HTTP/1.1 404 Not Found" is thrown back with its status
  // line.
  if (status_line.find(" 200") == std::string::npos) throw CdpError("GET " + url + " answered " + status_line);
  return answer.substr(head_end + 4);
}

std::string describe_targets(const std::vector<CdpTarget>& targets) {
  std::string text;
  for (const auto& t : targets) text += "\n  " + t.type + " '" + t.title + "' " + t.url;
  // An empty list reads as "listed: none" in the timeout message.
  return text.empty() ? " none" : text;
}

const char* button_name(MouseButton button) {
  switch (button) {
    case MouseButton::none:
      return "none";
    case MouseButton::left:
      return "left";
    case MouseButton::middle:
      return "middle";
    case MouseButton::right:
      return "right";
  }
  // Reached only for a value outside the enumerators; it falls back to "none".
  return "none";
}

const char* mouse_event_name(MouseEventType type) {
  switch (type) {
    case MouseEventType::moved:
      return "mouseMoved";
    case MouseEventType::pressed:
      return "mousePressed";
    case MouseEventType::released:
      return "mouseReleased";
    case MouseEventType::wheel:
      return "mouseWheel";
  }
  return "mouseMoved";
}

struct KeyInfo {
  std::string code;
  int key_code = 0;  // the Windows virtual key code Chromium expects
  std::string text;
};

// Looks the name up in the table first. The keys F1 to F12 get the codes 112 to 123 (111 + n), so
// F5 gives 116. F13 and other names throw.
KeyInfo named_key(const std::string& key) {
  static const std::map<std::string, KeyInfo> keys = {
      {"Enter", {"Enter", 13, "\r"}},
      {"Tab", {"Tab", 9, ""}},
      {"Backspace", {"Backspace", 8, ""}},
      {"Escape", {"Escape", 27, ""}},
      {"Delete", {"Delete", 46, ""}},
      {"Insert", {"Insert", 45, ""}},
      {"Home", {"Home", 36, ""}},
      {"End", {"End", 35, ""}},
      {"PageUp", {"PageUp", 33, ""}},
      {"PageDown", {"PageDown", 34, ""}},
      {"ArrowLeft", {"ArrowLeft", 37, ""}},
      {"ArrowUp", {"ArrowUp", 38, ""}},
      {"ArrowRight", {"ArrowRight", 39, ""}},
      {"ArrowDown", {"ArrowDown", 40, ""}},
      {" ", {"Space", 32, " "}},
  };
  if (auto it = keys.find(key); it != keys.end()) return it->second;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 12) return {key, 111 + n, ""};
  }
  throw CdpError("unknown key name '" + key + "'");
}

// A single character other than a space is mapped here, and longer names go to named_key. A letter
// gets "Key" plus its capital and the capital's character code: "a" gives KeyA, 65, "a". A digit
// gets "Digit" plus itself: "5" gives Digit5, 53. Any other character, such as ".", sends only its
// text, with no code and key code 0.
KeyInfo key_info(const std::string& key) {
  if (key.size() != 1 || key == " ") return named_key(key);
  char c = key[0];
  auto upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (std::isalpha(static_cast<unsigned char>(c))) return {std::string("Key") + upper, upper, key};
  if (std::isdigit(static_cast<unsigned char>(c))) return {std::string("Digit") + c, c, key};
  return {"", 0, key};
}

// The value of a RemoteObject asked for by value.
json remote_value(const json& object) {
  // unserializableValue carries what JSON cannot hold, such as NaN, Infinity, -0 or a bigint, in
  // text form. A result with neither field, such as undefined, becomes null.
  if (object.contains("value")) return object["value"];
  if (object.contains("unserializableValue")) return object["unserializableValue"];
  return nullptr;
}

// "Error: msg\n    at f (...)" -> "Error: msg": the stack says nothing a test compares.
std::string without_stack(const std::string& description) {
  auto at = description.find("\n    at ");
  return at == std::string::npos ? description : description.substr(0, at);
}

// A thrown string is returned as it is. Otherwise the description is used without its stack, then
// the dumped value. Without any exception object, the details' own text or a fixed sentence is
// used.
std::string exception_text(const json& details) {
  if (details.contains("exception")) {
    const json& ex = details["exception"];
    if (ex.contains("value") && ex["value"].is_string()) return ex["value"].get<std::string>();
    if (ex.contains("description")) return without_stack(ex["description"].get<std::string>());
    if (ex.contains("value")) return ex["value"].dump();
  }
  return details.value("text", std::string("the page threw"));
}

}  // namespace

TargetPredicate title_is(std::string title) {
  // The title is moved into the lambda, so the predicate owns its copy. Only page targets are
  // offered to it (see wait_for_target).
  return [title = std::move(title)](const CdpTarget& t) { return t.title == title; };
}

TargetPredicate url_contains(std::string part) {
  return [part = std::move(part)](const CdpTarget& t) { return t.url.find(part) != std::string::npos; };
}

TargetPredicate any_page() {
  return [](const CdpTarget&) { return true; };
}

// One deadline covers the connect, the send and the read together. The socket is closed by its
// destructor on every path, including a throw.
std::string devtools_http_get(int port, const std::string& path, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  Socket socket;
  connect_loopback(socket, port, deadline);
  send_all(socket,
           "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n",
           deadline);
  return body_of_ok_answer(read_answer(socket, deadline), url);
}

bool devtools_answers(int port) {
  try {
    // Any failure counts as not answering: a refused connect, a timeout, a status other than 200,
    // or a body that is not a JSON object. Each try waits one second at most.
    return json::parse(devtools_http_get(port, "/json/version", 1s)).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<CdpTarget> list_targets(int port) {
  json list = json::parse(devtools_http_get(port, "/json/list"));
  std::vector<CdpTarget> targets;
  for (const auto& item : list) {
    // Fields missing from an entry become empty strings rather than errors.
    CdpTarget t{item.value("id", ""), item.value("type", ""), item.value("title", ""), item.value("url", ""),
                item.value("webSocketDebuggerUrl", "")};
    // Without a debugger URL (another client is attached) the page's socket path is still the usual one.
    if (t.websocket_url.empty()) t.websocket_url = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/" + t.id;
    targets.push_back(std::move(t));
  }
  return targets;
}

CdpTarget wait_for_target(int port, const TargetPredicate& match, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<CdpTarget> seen;
  std::string last_error;
  // Tries at least once before looking at the deadline, so even a zero timeout gets one listing.
  // Failed listings are remembered, not thrown, until time runs out; the next try comes 50 ms
  // later.
  for (;;) {
    try {
      seen = list_targets(port);
      for (const auto& t : seen) {
        if (t.type == "page" && match(t)) return t;
      }
    } catch (const CdpError& e) {
      last_error = e.what();
    }
    if (Clock::now() >= deadline) {
      std::string message =
          "no matching page target on port " + std::to_string(port) + "; listed:" + describe_targets(seen);
      if (!last_error.empty()) message += "\nlast error: " + last_error;
      throw CdpTimeout(message);
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Shared by all the methods of one client. `answers` holds replies by request id until the call
// that sent them takes them. `events` keeps at most kMaxKeptEvents notifications, dropping the
// oldest. `waiting` points at the innermost event loop now running, so that a signal can quit it.
struct CdpClient::Impl {
  CdpTarget target;
  std::unique_ptr<QWebSocket> socket;
  std::int64_t next_id = 1;
  std::map<std::int64_t, json> answers;
  std::deque<json> events;
  QEventLoop* waiting = nullptr;
  std::string socket_error;

  static constexpr std::size_t kMaxKeptEvents = 10000;

  explicit Impl(CdpTarget t) : target(std::move(t)) {
    ensure_application();
    socket = std::make_unique<QWebSocket>();
    // NoProxy keeps the loopback connection from being sent through a proxy set in the application
    // or the environment.
    socket->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                     [this](const QString& text) { on_message(text.toStdString()); });
    QObject::connect(socket.get(), &QWebSocket::connected, [this] { wake(); });
    QObject::connect(socket.get(), &QWebSocket::disconnected, [this] { wake(); });
    QObject::connect(socket.get(), QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                     [this](QAbstractSocket::SocketError) {
                       socket_error = socket->errorString().toStdString();
                       wake();
                     });
  }

  ~Impl() {
    // Disconnecting first keeps the signals raised by abort from reaching lambdas that capture
    // this object while it is being destroyed.
    socket->disconnect();
    socket->abort();
  }

  void wake() const {
    if (waiting != nullptr) waiting->quit();
  }

  void on_message(const std::string& text) {
    trace("<-", text);
    // Parsing with exceptions off drops text that is not JSON. A message with an integer id is an
    // answer; one with a method is an event. Every message wakes the waiting loop, which then
    // checks its condition again.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    if (message.contains("id") && message["id"].is_number_integer()) {
      const auto id = message["id"].get<std::int64_t>();
      answers[id] = std::move(message);
    } else if (message.contains("method")) {
      events.push_back(std::move(message));
      if (events.size() > kMaxKeptEvents) events.pop_front();
    }
    wake();
  }

  void trace(const char* direction, const std::string& text) const {
    // The environment is read once per process. Each message is cut to its first 400 characters.
    static const bool enabled = std::getenv("KOVA_CDP_TRACE") != nullptr;
    if (enabled) std::fprintf(stderr, "cdp %s %s: %.400s\n", target.title.c_str(), direction, text.c_str());
  }

  bool is_open() const { return socket->state() == QAbstractSocket::ConnectedState; }

  // Runs Qt events until done() holds; false when the deadline passed first.
  bool spin_until(const std::function<bool()>& done, Clock::time_point deadline) {
    // Each round runs a new event loop with a single-shot timer for the time left, so the loop
    // ends at the deadline even if no signal comes. The previous `waiting` is put back afterwards,
    // so a wait nested inside another wakes the inner loop first. The result is true whenever
    // done() holds, even on the last check after the deadline.
    while (!done()) {
      int left = remaining_ms(deadline);
      if (left <= 0) return false;
      QEventLoop loop;
      QTimer timer;
      timer.setSingleShot(true);
      QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
      timer.start(left);
      QEventLoop* outer = std::exchange(waiting, &loop);
      loop.exec();
      waiting = outer;
    }
    return true;
  }

  void pause(Timeout duration) {
    // done() never holds, so the whole duration is spent running events; answers and events keep
    // arriving meanwhile.
    spin_until([] { return false; }, Clock::now() + duration);
  }

  void open(Timeout timeout) {
    socket->open(QUrl(QString::fromStdString(target.websocket_url)));
    // finished is true when the socket opened or reported an error. Only a false value means the
    // time ran out.
    bool finished = spin_until([this] { return is_open() || !socket_error.empty(); }, Clock::now() + timeout);
    if (is_open()) return;
    std::string why = finished ? socket_error : "timed out";
    throw CdpError("cannot open the DevTools socket " + target.websocket_url + ": " + why);
  }

  json call(std::string_view method, const json& params, Timeout timeout) {
    if (!is_open())
      throw CdpError("the DevTools socket of '" + target.title + "' is closed; cannot send " + std::string(method));
    // Ids start at 1 and are never reused, so an answer can only match the call that sent it.
    const std::int64_t id = next_id++;
    json request = {{"id", id}, {"method", method}, {"params", params}};
    const std::string text = request.dump();
    trace("->", text);
    socket->sendTextMessage(QString::fromStdString(text));
    // A closed socket also ends the wait. An answer that arrived before the close is still
    // returned below.
    bool answered = spin_until([&] { return answers.count(id) != 0 || !is_open(); }, Clock::now() + timeout);
    auto it = answers.find(id);
    if (it == answers.end()) {
      if (!answered)
        throw CdpTimeout(std::string(method) + " got no answer in " + std::to_string(timeout.count()) + " ms");
      throw CdpError("the DevTools socket closed while waiting for " + std::string(method));
    }
    json answer = std::move(it->second);
    answers.erase(it);
    if (answer.contains("error")) {
      // The protocol's error message is used when it has one; otherwise the whole error object is
      // dumped.
      throw CdpError(std::string(method) + " failed: " + answer["error"].value("message", answer["error"].dump()));
    }
    return answer.value("result", json::object());
  }

  std::optional<json> take_event(std::string_view method) {
    // Takes the oldest queued event with this method, including one that arrived before the caller
    // began waiting. Its params are returned, or an empty object when it has none.
    for (auto it = events.begin(); it != events.end(); ++it) {
      if ((*it)["method"] == method) {
        json params = it->value("params", json::object());
        events.erase(it);
        return params;
      }
    }
    return std::nullopt;
  }
};

CdpClient::CdpClient(const CdpTarget& target, Timeout connect_timeout) : impl_(std::make_unique<Impl>(target)) {
  impl_->open(connect_timeout);
}

// A target listed a moment ago may be gone by the time its socket opens (its page closed or navigated to
// another process): look again until the time is up.
CdpClient CdpClient::attach(int port, const TargetPredicate& match, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // At least 1 ms is passed on, and 1 s for the connect, so the last round still gets a real try
    // after the deadline.
    CdpTarget target = wait_for_target(port, match, std::max(Timeout(remaining_ms(deadline)), Timeout(1)));
    try {
      CdpClient client(target, std::max(Timeout(remaining_ms(deadline)), Timeout(1s)));
      client.call("Runtime.evaluate", {{"expression", "0"}});  // the page's renderer answers
      return client;
    } catch (const CdpError&) {
      if (Clock::now() >= deadline) throw;
      std::this_thread::sleep_for(50ms);
    }
  }
}

CdpClient::~CdpClient() = default;
CdpClient::CdpClient(CdpClient&&) noexcept = default;
CdpClient& CdpClient::operator=(CdpClient&&) noexcept = default;

const CdpTarget& CdpClient::target() const { return impl_->target; }

bool CdpClient::connected() const { return impl_->is_open(); }

json CdpClient::call(std::string_view method, const json& params, Timeout timeout) {
  return impl_->call(method, params, timeout);
}

json CdpClient::evaluate(const std::string& expression, bool await_promise, Timeout timeout) {
  // returnByValue makes the result arrive as JSON. The socket wait is one second longer than the
  // timeout the page is given.
  json params = {{"expression", expression},
                 {"awaitPromise", await_promise},
                 {"returnByValue", true},
                 {"userGesture", true},
                 {"timeout", timeout.count()}};
  json result = call("Runtime.evaluate", params, timeout + 1s);
  if (result.contains("exceptionDetails")) throw CdpEvalError(exception_text(result["exceptionDetails"]));
  return remote_value(result.value("result", json::object()));
}

void CdpClient::wait_for(const std::string& condition, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  // The newline keeps a trailing line comment in the condition from swallowing the closing
  // parenthesis. `!!` turns the value into a boolean, which is then compared with true.
  const std::string expression = "!!(" + condition + "\n)";
  std::string last_error;
  for (;;) {
    try {
      // Each look gets at least 500 ms, even near the deadline. A socket failure (CdpError) is not
      // caught here and ends the wait at once.
      if (evaluate(expression, true, std::max(Timeout(remaining_ms(deadline)), Timeout(500))) == true) return;
      last_error.clear();
    } catch (const CdpTimeout&) {
      last_error = "evaluation timed out";
    } catch (const CdpEvalError& e) {
      last_error = e.what();  // the page may be between documents; keep polling
    }
    if (Clock::now() >= deadline) {
      std::string message = "timed out after " + std::to_string(timeout.count()) + " ms waiting for: " + condition;
      if (!last_error.empty()) message += "\nlast error: " + last_error;
      throw CdpTimeout(message);
    }
    impl_->pause(50ms);
  }
}

json CdpClient::wait_for_event(std::string_view method, Timeout timeout) {
  std::optional<json> found;
  bool ok = impl_->spin_until(
      [&] {
        found = impl_->take_event(method);
        return found.has_value() || !impl_->is_open();
      },
      Clock::now() + timeout);
  // An event found on the last look is returned, even if the socket closed at the same time.
  if (found) return *found;
  if (!ok) throw CdpTimeout("no " + std::string(method) + " event in " + std::to_string(timeout.count()) + " ms");
  throw CdpError("the DevTools socket closed while waiting for " + std::string(method));
}

std::vector<std::uint8_t> CdpClient::screenshot_png() {
  json result = call("Page.captureScreenshot", {{"format", "png"}});
  // The image arrives base64-encoded in `data`; when that field is missing or decodes to nothing,
  // the call throws.
  QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(result.value("data", "")));
  if (png.isEmpty()) throw CdpError("Page.captureScreenshot gave no image");
  return {png.begin(), png.end()};
}

void CdpClient::mouse_event(MouseEventType type, double x, double y, MouseButton button, int click_count,
                            int modifiers) {
  json params = {{"type", mouse_event_name(type)},
                 {"x", x},
                 {"y", y},
                 {"button", button_name(button)},
                 {"clickCount", click_count},
                 {"modifiers", modifiers}};
  // deltaY is sent only for wheel events, and always as 0.
  if (type == MouseEventType::wheel) params["deltaY"] = 0;
  call("Input.dispatchMouseEvent", params);
}

void CdpClient::click(double x, double y, MouseButton button, int click_count) {
  // The pointer first moves to the point with no button held, then presses and releases there with
  // the same click count.
  mouse_event(MouseEventType::moved, x, y, MouseButton::none, 0);
  mouse_event(MouseEventType::pressed, x, y, button, click_count);
  mouse_event(MouseEventType::released, x, y, button, click_count);
}

namespace {

// What stands between the element and a user's click, as the page sees it now. Scrolls it into view first so
// that elementFromPoint can see its centre.
std::string click_probe(const std::string& css_selector) {
  // The selector is JSON-encoded, so quotes inside it come through as a valid JS string literal.
  // The probe reports missing, hidden, disabled, outside, covered (with the covering tag, id and
  // classes) or ready with the centre point.
  return "(() => { const e = document.querySelector(" + json(css_selector).dump() + R"js();
  if (!e) return {state: 'missing'};
  e.scrollIntoView({block: 'center', inline: 'center'});
  const r = e.getBoundingClientRect();
  if (e.getClientRects().length === 0 || r.width <= 0 || r.height <= 0 ||
      getComputedStyle(e).visibility !== 'visible') return {state: 'hidden'};
  if (e.matches(':disabled')) return {state: 'disabled'};
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const top = document.elementFromPoint(x, y);
  if (top === null) return {state: 'outside'};
  if (top !== e && !e.contains(top)) {
    let on = top.tagName.toLowerCase();
    if (top.id) on += '#' + top.id;
    for (const c of top.classList) on += '.' + c;
    return {state: 'covered', by: on};
  }
  return {state: 'ready', x, y};
})())js";
}

}  // namespace

void CdpClient::click_element(const std::string& css_selector, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string probe = click_probe(css_selector);
  const std::string quoted = "'" + css_selector + "'";
  // Keeps only the reason from the latest look; that reason goes into the final timeout message.
  std::string why = "the page never answered";
  for (;;) {
    try {
      // At least one look gets a fair time to answer, however short the deadline.
      json seen = evaluate(probe, false, std::max(Timeout(remaining_ms(deadline)), Timeout(5s)));
      const std::string state = seen.is_object() ? seen.value("state", "") : "";
      if (state == "ready") {
        // The coordinates come from the probe, which measured them after scrolling the element
        // into view.
        click(seen["x"].get<double>(), seen["y"].get<double>());
        return;
      }
      if (state == "missing") {
        why = "no element matches " + quoted;
      } else if (state == "hidden") {
        why = quoted + " is not shown (it has no rendered box, or is visibility: hidden)";
      } else if (state == "disabled") {
        why = quoted + " is disabled";
      } else if (state == "outside") {
        why = quoted + " has its centre outside the page's visible area";
      } else if (state == "covered") {
        why = quoted + " is covered by " + seen.value("by", std::string("another element"));
      } else {
        why = "the page gave no answer about " + quoted;
      }
    } catch (const CdpTimeout&) {
      why = "looking at " + quoted + " timed out";
    } catch (const CdpEvalError& e) {
      why = std::string("looking at ") + quoted + " threw: " + e.what();  // the page may be between documents
    }
    if (Clock::now() >= deadline) {
      throw CdpTimeout("cannot click " + quoted + " after " + std::to_string(timeout.count()) + " ms: " + why);
    }
    impl_->pause(50ms);
  }
}

void CdpClient::key_press(const std::string& key, int modifiers) {
  KeyInfo info = key_info(key);
  // Text is typed only when the key has text and ctrl, alt and meta are all up; shift alone still
  // types. Ctrl with "a" sends a rawKeyDown with no text.
  const bool types_text = !info.text.empty() && (modifiers & (modifier::ctrl | modifier::alt | modifier::meta)) == 0;
  json down = {{"type", types_text ? "keyDown" : "rawKeyDown"},
               {"key", key},
               {"code", info.code},
               {"windowsVirtualKeyCode", info.key_code},
               {"nativeVirtualKeyCode", info.key_code},
               {"modifiers", modifiers}};
  if (types_text) down["text"] = down["unmodifiedText"] = info.text;
  call("Input.dispatchKeyEvent", down);
  // The release copies the press with its type changed and its text removed.
  json up = down;
  up["type"] = "keyUp";
  up.erase("text");
  up.erase("unmodifiedText");
  call("Input.dispatchKeyEvent", up);
}

void CdpClient::insert_text(const std::string& text) { call("Input.insertText", {{"text", text}}); }

void CdpClient::reload(Timeout timeout) {
  // A mark in the old document tells it apart from the new one.
  evaluate("window.__harnessReloadMark = true", false);
  call("Page.reload", {{"ignoreCache", true}});
  wait_for("document.readyState === 'complete' && window.__harnessReloadMark === undefined", timeout);
}

}  // namespace kova::test
