#pragma once
// The two managed states registered at start: AppState (the tunnel's run-time state) and
// MusicState (the portal page's last media report). Each field keeps its own lock or is atomic;
// no two of them are ever locked together.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/relay.hpp"
#include "framework/json.hpp"
#include "platform/process.hpp"

namespace kova {

// A value behind its own mutex.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn on the value while holding the lock; answers what fn answers.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct AppState {
  explicit AppState(std::uint16_t socks_port_in) : socks_port(socks_port_in) {}

  // The node (dotted IPv4 text) of the last successful connect.
  Guarded<std::optional<std::string>> current_node;
  // The running wireproxy. Only movable, so it is reached through with().
  Guarded<std::optional<platform::ChildProcess>> tunnel;
  // Incremented by every successful connect and every stop; a watchdog ends when it changes.
  std::atomic<std::uint64_t> generation{0};
  // Incremented by every stop (forget_config, the menu's change item, exit) before its change of
  // the generation; a connect's own stop of the old tunnel does not count. A connect asked for
  // before a stop does not start after it.
  std::atomic<std::uint64_t> stops{0};
  // The 127.0.0.1 port the PAC script sends the portal's traffic to (the web engine's, and a
  // browser's that shares the tunnel), fixed for the run: kova's relay listens there from before
  // the engine starts until kova ends.
  const std::uint16_t socks_port;
  // The relay on socks_port, which passes each connection on to the running wireproxy's own
  // SOCKS port once that wireproxy's listener has been checked (its route is set when a connect
  // commits and dropped when the tunnel ends). None: nothing relays (tests of the tunnel alone).
  std::shared_ptr<net::Relay> relay;
  // The port the wireproxy in the slot offers SOCKS5 on (a free one is picked for each start);
  // 0 before the first connect. Written with the slot, under its lock.
  std::atomic<std::uint16_t> wireproxy_port{0};
  // The user name and password that wireproxy takes on its port (fresh for each start). Read and
  // written only under the slot's lock.
  net::SocksLogin wireproxy_login;
  // Whether the fixed-port PAC server for browser sharing was started in this run.
  Guarded<bool> browser_pac_started{false};
};

struct MusicState {
  // The portal page's last media report; null until the first one.
  Guarded<fw::Json> report;
};

}  // namespace kova
