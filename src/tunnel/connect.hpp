#pragma once
// The connect routine: the one road by which the tunnel comes up. Under the connect lock it reads
// the stored WireGuard configuration, stops whatever wireproxy runs, runs the tunnel connect and,
// unless a stop overtook it, records the result (wireproxy slot, current node, preferences),
// starts the connection's watchdog and sends web view "main" to the portal. Three callers: the
// page command connect, the watchdog's switch and set_node's reconnect. Also the node choice
// (get_node, set_node).
//
// A stop (stop_wireproxy: forget_config, the menu's change item, exit) never waits for the lock:
// it counts itself, changes the generation and then empties the slot under the slot's lock. A
// connect commits by moving the generation from the value it noted to the next one, under the
// slot's lock, and looks at it once more before it shows the portal; so a stop that comes while a
// connect is under way always ends it with "Stopped while connecting." and leaves none of its
// wireproxy running, however close to the commit it lands. A connect asked for before a stop
// that gets the lock only after it, or once the program has begun to exit, ends the same way
// without starting anything (the exit never waits behind a queued connect). Such a connect
// leaves the current node and the node hints as they were.
//
// Qt-free: what it needs of the running program comes through ConnectHost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/prefs.hpp"
#include "core/states.hpp"
#include "framework/json.hpp"
#include "tunnel/tunnel_connect.hpp"
#include "tunnel/watchdog.hpp"

namespace kova {

inline constexpr std::string_view kNoWireGuardConfig = "No WireGuard config.";
inline constexpr std::string_view kNotAnAddress = "Not an address";

// "https://" + the portal domain + "/".
std::string portal_url(std::string_view domain);

// The answer of get_node and set_node.
struct NodeChoice {
  std::optional<std::string> current;    // the node of the last successful connect
  std::optional<std::string> preferred;  // the node the user pinned
  bool operator==(const NodeChoice&) const = default;
};
// {"current": text or null, "preferred": text or null}.
fw::Json to_json(const NodeChoice& choice);

// What the connect routine takes from the running program.
class ConnectHost {
 public:
  virtual ~ConnectHost() = default;
  // The stored WireGuard configuration; none when nothing is stored.
  virtual std::optional<std::string> stored_config() = 0;
  // Each throws CommandError with its sentence.
  virtual std::filesystem::path wireproxy_path() = 0;
  virtual std::filesystem::path data_folder() = 0;
  // Sends web view "main" to the portal if still_current() holds when it is done; false when it
  // did not. Throws CommandError when web view "main" is missing or the navigation can't be made.
  virtual bool open_portal(const Guard& still_current) = 0;
  // Sends web view "main" to the setup page with the fragment ("", "#switching"), unless the
  // guard (when there is one) says no by then. Does not wait.
  virtual void show_setup(std::string_view fragment, Guard still_wanted) = 0;
  // Runs a job on the blocking pool; false when no job can start any more.
  virtual bool run_blocking(std::function<void()> job) = 0;
  // Whether the program has begun to exit: no connect starts from then on.
  virtual bool exiting() const { return false; }
};

struct ConnectSettings {
  tunnel::TunnelEnvironment tunnel{};
  WatchdogSettings watchdog{};
  // Test hooks, each empty in the program: right after the look at the generation and before
  // the commit; right after the commit and before the current node is set.
  std::function<void()> before_commit{};
  // Right after the connect's own stop of the old tunnel, before the tunnel connect starts.
  std::function<void()> after_own_stop{};
  std::function<void()> after_commit{};
  // Right before a connect waits for the connect lock.
  std::function<void()> before_lock{};
};

class Connector {
 public:
  Connector(AppState& state, const Prefs& prefs, ConnectHost& host, ConnectSettings settings = {});
  // Ends the watchdogs. Jobs started through the host must have ended before.
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Brings the tunnel up, trying avoided_node last. Blocking; runs on the blocking pool, one
  // connect at a time. Throws CommandError: "No WireGuard config.", the sentence of the wireproxy
  // path, the data folder or the tunnel connect, "Stopped while connecting.", or the error of
  // web view "main".
  void connect(const std::optional<std::string>& avoided_node);

  // Reconnects leaving this node (the watchdog's switch); on failure web view "main" shows the
  // setup page. Not awaited.
  void switch_connect_task(std::optional<std::string> leaving);
  // Reconnects (set_node's new choice); on failure web view "main" shows the setup page.
  void node_connect_task();

  NodeChoice get_node() const;
  // Pins the address (none: removes the pin) and reconnects when the node to use is not the one
  // in use. Throws CommandError "Not an address" or the preferences store's sentence.
  NodeChoice set_node(const std::optional<std::string>& address);

  AppState& state() { return state_; }
  const Watchdogs& watchdogs() const { return watchdogs_; }

 private:
  // The connect with its lock held; stops_when_asked is the count of stops when it was asked for.
  void connect_locked(const std::optional<std::string>& avoided_node, std::uint64_t stops_when_asked);
  // Whether a stop came after the connect was asked for, or the program has begun to exit.
  bool overtaken(std::uint64_t stops_when_asked) const;
  tunnel::TunnelRequest tunnel_request(std::string config_text, const std::optional<std::string>& avoided_node);
  tunnel::TunnelConnection run_tunnel_connect(tunnel::TunnelRequest request);
  // Puts the new wireproxy into the slot when the generation still is `noted`; answers the
  // committed generation, or none (the wireproxy is then terminated).
  std::optional<std::uint64_t> commit(tunnel::TunnelConnection& connection, std::uint64_t noted);
  void remember_nodes(const tunnel::TunnelConnection& connection);
  void connect_or_show_setup(const std::optional<std::string>& avoided_node);

  AppState& state_;
  const Prefs& prefs_;
  ConnectHost& host_;
  const ConnectSettings settings_;
  std::mutex connect_lock_;  // one connect at a time, held across the whole connect
  Watchdogs watchdogs_;
};

}  // namespace kova
