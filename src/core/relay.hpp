#pragma once
// A loopback TCP relay: a listening socket kept for the whole run, whose connections are passed
// on, byte for byte in both directions, to a port on 127.0.0.1 that can change while it runs (the
// route). The relay is its user's alone: a connection whose other end is a socket of another user
// (the kernel's socket diagnostics tell, right after the accept) is closed at once, nothing read
// or sent, and counts for nothing. Each of the user's own connections is taken to the route of the
// moment it was accepted, and only once the route's check has let its far end through: a
// connection finds no route, or a far end refused, and it is closed without a byte read or sent.
// A route to a SOCKS5 server that wants a user name and password gets them from the relay, which
// answers the client's own greeting (no authentication) itself.
//
// No user exhausts the relay: of the connections that have sent nothing yet at most a bound is
// kept (the oldest goes first), and none longer than a generous time; a route's connections end
// when the process behind it ends.
//
// Threads of the relay's own run the connections (epoll loops on non-blocking sockets): one accepts
// them, asks who connects and keeps the bound on the silent ones; a few workers (up to four, one
// per processor the process may run on) each carry the bytes of the connections handed to it, in
// turn. Nothing waits for the GUI thread. A connection costs its two sockets; a download (a
// direction that has carried a MiB) also a pipe, through which splice() moves the rest of its
// bytes without copying them through the relay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback.hpp"

namespace kova::net {

// A SOCKS5 user name and password (RFC 1929), each 1 to 255 bytes.
struct SocksLogin {
  std::string username;
  std::string password;
};

struct RelayRoute {
  std::uint16_t port = 0;  // on 127.0.0.1
  // Whether the socket that listens there may be given the connection: asked right before the
  // relay connects (false) and once it is connected, before any byte goes either way (true).
  // Runs on the relay's workers, several at once; it must be quick. Empty: every listener is.
  std::function<bool(bool connected)> admits{};
  // The far end is a SOCKS5 server that wants this login: the relay answers each client's
  // greeting itself (no authentication; a client that doesn't offer it gets 05 FF) and logs in
  // for it: the greeting and the login go to the far end in one write with the client's own
  // request, once that has come. None: the bytes go on as they come.
  std::optional<SocksLogin> login{};
  // A descriptor that becomes readable once the process behind the route has ended (a pidfd):
  // every connection of the route is closed then. None: the connections end as their sides do.
  std::shared_ptr<const Socket> ended{};
};

struct RelayLimits {
  // Connections of kova's own user kept while they have sent nothing yet; one more closes the
  // oldest of them.
  std::size_t silent = 512;
  // How long a connection may stay without sending its first byte. Generous: the web engine
  // sends its greeting the moment it has connected.
  std::chrono::milliseconds first_byte{30000};
};

struct RelayShared;

class Relay {
 public:
  // Starts the relay's threads on the listener, with no route.
  explicit Relay(Listener listener, RelayLimits limits = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  // The route for connections accepted from now on; none: they are closed at once. Connections
  // made before go on where they went. Any thread.
  void set_route(std::optional<RelayRoute> route);
  // Closes the listener and every connection and joins the threads. Also done by the destructor.
  void stop();

  // The most bytes a direction keeps for a side that doesn't take them fast enough (its buffer's,
  // or its pipe's size); while it holds any, the relay reads no more from its source.
  static constexpr std::size_t kBacklogLimit = 256 * 1024;

 private:
  Socket listener_;
  const std::uint16_t port_;
  const RelayLimits limits_;
  Socket wake_;          // an eventfd: stop() writes to it for the accepting thread
  Socket wake_workers_;  // an eventfd: stop() writes to it for the workers, once that thread is gone
  std::mutex mutex_;
  std::shared_ptr<const RelayRoute> route_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::unique_ptr<RelayShared> shared_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;

  friend class RelayLoop;
  friend class RelayAcceptor;
};

}  // namespace kova::net
