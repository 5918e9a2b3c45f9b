#pragma once
// The tunnel watchdog: after each successful connect one thread of its own looks, once a tick,
// whether its connection is still the current one and whether wireproxy still runs, and every
// 30th tick probes the portal through the tunnel. A wireproxy that has gone sends web view "main"
// back to the setup page; two failed probes in a row show the switching notice and start a
// reconnect that tries the current node last. It never starts or terminates wireproxy itself.
//
// It ends in exactly three ways: the connect generation changed (a stop or a newer connect;
// nothing is shown), wireproxy gone (setup page), or two failed probes (switching notice).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/states.hpp"
#include "tunnel/socks5.hpp"

namespace kova {

// A navigation that happens only while `still_wanted` says so at the moment it is carried out.
using Guard = std::function<bool()>;

struct WatchdogSettings {
  std::chrono::milliseconds tick{1000};
  unsigned probe_every = 30;        // ticks between two probes of the portal
  unsigned failures_to_switch = 2;  // failed probes in a row that make it switch
  std::string portal_domain;        // the host probed through the tunnel; empty: the built-in one
  tunnel::SocksTimeouts probe_timeouts{};
  // Replaces the probe (true: the portal answered). Empty: SOCKS5 to the portal domain, port 443.
  std::function<bool(std::uint16_t socks_port)> probe{};
  // Test hook, empty in the program: after a tick's look at the generation found the connection
  // current, right before the look into the wireproxy slot.
  std::function<void()> before_slot_look{};
};

// The watchdog's settings for this run: a one-second tick, scaled by the test knob
// KOVA_TEST_TIME_SCALE when the environment sets it to a number in (0, 1]. Only tests set it
// (the end-to-end tests shorten the probe interval with it), and only a build with tests that is
// not a release build (build::kTestSeams) reads it at all.
WatchdogSettings program_watchdog_settings();
// The settings with the tick scaled by text (a number in (0, 1]; anything else, or none, leaves
// the one-second tick).
WatchdogSettings watchdog_settings_with_scale(const char* text);

// What the watchdog does when it acts, given by its owner.
struct WatchdogActions {
  // Web view "main" to the setup page with "" or "#switching", unless the guard says no by then.
  std::function<void(std::string_view fragment, Guard still_current)> show_setup;
  // Starts the reconnect that leaves this node (not awaited).
  std::function<void(std::optional<std::string> leaving)> start_switch;
};

// One probe: SOCKS5 through 127.0.0.1:socks_port to domain:443; the stream is closed at once.
bool probe_portal(std::uint16_t socks_port, std::string_view domain, const tunnel::SocksTimeouts& timeouts);

// The watchdogs of the program's connections, each on a thread of its own. Closing (or
// destroying) the set cuts their sleeps short and joins them.
class Watchdogs {
 public:
  Watchdogs(AppState& state, WatchdogSettings settings, WatchdogActions actions);
  ~Watchdogs();
  Watchdogs(const Watchdogs&) = delete;
  Watchdogs& operator=(const Watchdogs&) = delete;

  // Starts the watchdog of the connection whose committed generation this is. Threads of ended
  // watchdogs are joined here.
  void start(std::uint64_t generation);
  // Ends every watchdog at its next look and joins them; no new one starts after this.
  void close();
  // How many watchdogs are still watching.
  std::size_t watching() const;

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // The loop of one watchdog, until it ends itself.
  void tunnel_watchdog(std::uint64_t generation);
  // Sleeps one tick; false when the set is closing.
  bool sleep_tick();
  void join_ended();

  AppState& state_;
  const WatchdogSettings settings_;
  const WatchdogActions actions_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  std::list<Running> running_;
};

}  // namespace kova
