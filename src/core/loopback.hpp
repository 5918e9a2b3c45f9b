#pragma once
// Small TCP helpers for kova's servers and probes on the IPv4 loopback address: an owned socket,
// bind/connect with time-outs, exact reads against a deadline, whole writes, and the system's
// error text in the form kova shows it ("Address already in use (os error 98)").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/os_error.hpp"

namespace kova::net {

// The system's error text and its number: "Connection refused (os error 111)"; also for a caught
// std::system_error.
using platform::os_error_text;
std::string os_error_text(const std::system_error& e);

// A port the system bound, or the reason it could not.
struct PortResult {
  std::uint16_t port = 0;  // meaningful when ok()
  std::string error;       // the system's error text
  bool ok() const { return error.empty(); }
};

// An owned socket descriptor; closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// An IPv4 address and port, both in host byte order (127.0.0.1 is 0x7f000001).
struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
inline constexpr std::uint32_t kLoopback = 0x7f000001;

struct Listener {
  Socket socket;
  std::uint16_t port = 0;  // the bound port (the system's pick when 0 was asked for)
};

// Binds and listens on 127.0.0.1:port (0 lets the system pick). Throws std::system_error.
Listener listen_loopback(std::uint16_t port);

// Binds 127.0.0.1:port (0 lets the system pick) without listening: how unbound_loopback_port finds
// a free port, which it lets go at once. SO_REUSEADDR is set for the bind, so that a port whose
// earlier connections linger in TIME_WAIT counts as free (wireproxy, which sets it too, can bind
// such a port), and cleared right after it. Throws std::system_error.
Socket bind_loopback(std::uint16_t port);

// A port on 127.0.0.1 that no socket is bound to right now, for a program that binds it itself
// a moment later (it can't be handed a socket). Any program may take it first: the one it was
// meant for then can't listen there, and whoever listens must be checked before anything is
// sent. Throws std::system_error.
std::uint16_t unbound_loopback_port();

// Connects to 127.0.0.1:port, giving up after timeout. Throws std::system_error (ETIMEDOUT
// when the time ran out).
Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// Accepts one connection; retries on EINTR. Throws std::system_error.
Socket accept_connection(const Socket& listener);

// The socket's own and its peer's IPv4 address. Throw std::system_error.
Endpoint local_endpoint(const Socket& s);
Endpoint peer_endpoint(const Socket& s);

// SO_RCVTIMEO; false when the system refused it.
bool set_read_timeout(const Socket& s, std::chrono::milliseconds timeout);

// Reads exactly size bytes unless the deadline (counted from the call), an error or the end of
// the stream comes first. Never reads more than size bytes. True when all arrived.
bool read_exact(const Socket& s, char* buffer, std::size_t size, std::chrono::milliseconds deadline);

// Writes all of data (no SIGPIPE). True when all of it went out.
bool write_all(const Socket& s, std::string_view data);

// A loopback server: an accept loop on a thread of its own that serves one connection at a time
// with `serve`, only those whose other end is a socket of kova's own user (the kernel's socket
// diagnostics tell): another user's is closed at once, unread and unanswered. stop() (or the destructor) closes the
// listener, cuts a connection being served short (its socket is shut down) and joins the thread, so nothing of the
// server outlives it. When accepting fails for want of resources (descriptors, memory), the loop pauses a moment before
// it tries again instead of spinning.
class ServerThread {
 public:
  using Serve = std::function<void(const Socket& connection)>;
  ServerThread(Listener listener, Serve serve);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  std::uint16_t port() const { return port_; }
  void stop();

  // How long the loop rests after a failed accept that a retry at once would repeat.
  static constexpr std::chrono::milliseconds kAcceptRest{100};

 private:
  void run();
  bool rest(std::chrono::milliseconds duration);  // false when woken by stop()

  Socket listener_;
  std::uint16_t port_ = 0;
  Serve serve_;
  Socket wake_read_;
  Socket wake_write_;
  std::mutex mutex_;
  int serving_fd_ = -1;  // the connection being served, guarded by mutex_
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kova::net
