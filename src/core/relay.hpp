#pragma once
// A loopback TCP relay: a listening socket kept for the whole run, whose connections are passed
// on, byte for byte in both directions, to a port on 127.0.0.1 that can change while it runs (the
// route). Each connection is taken to the route of the moment it was accepted, and only once the
// route's check has let its far end through: a connection finds no route, or a far end refused,
// and it is closed without a byte read or sent.
//
// One thread of the relay's own runs every connection (an epoll loop on non-blocking sockets):
// nothing waits for the GUI thread. A connection costs its two sockets; a download (a direction
// that has carried a MiB) also a pipe, through which splice() moves the rest of its bytes without
// copying them through the relay.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/loopback.hpp"

namespace kova::net {

struct RelayRoute {
  std::uint16_t port = 0;  // on 127.0.0.1
  // Whether the socket that listens there may be given the connection: asked right before the
  // relay connects (false) and once it is connected, before any byte goes either way (true).
  // Runs on the relay's thread; it must be quick. Empty: every listener is.
  std::function<bool(bool connected)> admits{};
};

class Relay {
 public:
  // Starts the relay's thread on the listener, with no route.
  explicit Relay(Listener listener);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  // The route for connections accepted from now on; none: they are closed at once. Connections
  // made before go on where they went. Any thread.
  void set_route(std::optional<RelayRoute> route);
  // Closes the listener and every connection and joins the thread. Also done by the destructor.
  void stop();

  // The most bytes a direction keeps for a side that doesn't take them fast enough (its buffer's,
  // or its pipe's size); while it holds any, the relay reads no more from its source.
  static constexpr std::size_t kBacklogLimit = 256 * 1024;

 private:
  void run();

  Socket listener_;
  const std::uint16_t port_;
  Socket wake_;  // an eventfd: stop() writes to it
  std::mutex mutex_;
  std::shared_ptr<const RelayRoute> route_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;

  friend class RelayLoop;
};

}  // namespace kova::net
