#pragma once
// The wireproxy process that runs the WireGuard tunnel: where the program lies, the
// configuration written for it, its start with the two waits (for its SOCKS port, then for the
// portal through the tunnel), and its stop.
//
// wireproxy.conf holds the private key. It lives in the private app data folder (0700), is
// created 0600 afresh for each start (never through a link planted in its place) and is removed
// as soon as the start is over: it exists only while a start is under way.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "core/loopback.hpp"
#include "core/states.hpp"
#include "platform/process.hpp"
#include "tunnel/socks5.hpp"
#include "tunnel/wireguard_config.hpp"

namespace kova {
// A connect whose stop came while it waited ends with this sentence.
inline constexpr std::string_view kStoppedWhileConnecting = "Stopped while connecting.";
}  // namespace kova

namespace kova::tunnel {

// ---- Settings --------------------------------------------------------------------------------

// Addresses that always go through the tunnel, the portal's address in the tunnel first; each goes
// to the peer wg-quick would send it to (the node's peer when none would), and only there.
inline constexpr std::array<std::string_view, 2> kTunnelRoutes{"172.29.0.11/32", "172.29.0.16/32"};
// The DNS server used when the user's configuration names none.
inline constexpr std::string_view kTunnelDns = "172.29.0.16";
inline constexpr int kKeepaliveSeconds = 25;

inline constexpr std::string_view kWireproxyProgram = "wireproxy";
inline constexpr std::string_view kWireproxyConf = "wireproxy.conf";
inline constexpr std::string_view kWireproxyLog = "wireproxy.log";
// What follows the path of a missing wireproxy: what the program is, and where to read how to get it.
inline constexpr std::string_view kWireproxyMissing =
    " is missing: it is the WireGuard tunnel program kova runs, and it must be next to kova. See “wireproxy” "
    "in kova's README for where to get it.";
// The port the tunnel probes reach the portal on.
inline constexpr std::uint16_t kPortalHttpsPort = 443;
// The port a DNS server takes queries over TCP on.
inline constexpr std::uint16_t kDnsPort = 53;

// ---- Time ------------------------------------------------------------------------------------

// What the waiting loops read the time from and sleep with; tests drive a clock of their own.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void sleep(std::chrono::milliseconds duration) const = 0;
};

// The steady clock and a real sleep.
const Clock& real_clock();

struct StartTiming {
  std::chrono::milliseconds ready_limit{8000};    // for wireproxy to open its SOCKS port
  std::chrono::milliseconds ready_poll_first{2};  // the first pause between looks at the port,
  std::chrono::milliseconds ready_poll{8};        // doubling up to this
  std::chrono::milliseconds probe_retry{500};     // between probes of the portal
  SocksTimeouts socks{};                          // each probe's own time-outs
};

// ---- Text checks shared by the tunnel code ---------------------------------------------------

// Four decimal numbers 0..255 joined by full stops, without leading zeros ("10.0.0.1").
bool is_dotted_quad(std::string_view text);

// ---- The configuration written for wireproxy --------------------------------------------------

// The DNS servers wireproxy gets: the IP addresses among the items of the interface's dns value,
// in order (wireproxy takes addresses only, so names are dropped), but for loopback ones
// (127.0.0.0/8, ::1: the machine's own resolver, which no tunnel reaches); kTunnelDns alone when
// that leaves none, so that the portal's name is never looked up outside the tunnel.
std::vector<std::string> dns_servers(const WireGuardSection& interface);
// The same without the stand-in: the configuration's own servers only, perhaps none.
std::vector<std::string> named_dns_servers(const WireGuardSection& interface);
// kTunnelRoutes, then each DNS server as "<address>/32" (IPv4) or "<address>/128" (IPv6) unless
// the list has it already.
std::vector<std::string> tunnel_routes(const std::vector<std::string>& dns);
// The node's peer (its index in config.peers), whose Endpoint's host gives the nodes: the peer
// wg-quick would send the portal's address in the tunnel (kTunnelRoutes' first) to, or the first
// peer when no peer's AllowedIPs hold that address.
std::size_t node_peer(const WireGuardConfig& config);

// A peer written to wireproxy.conf and the routes it gets.
struct PeerRoutes {
  std::size_t peer = 0;  // index in config.peers
  std::vector<std::string> routes;
};
// Each route of the list (tunnel_routes) goes to the peer wg-quick would send its address to, or
// to the node's peer when no peer would; of several peers with one PublicKey, to the first. The
// peers that get a route, in the configuration's order, each with its routes in the list's order.
std::vector<PeerRoutes> peer_routes(const WireGuardConfig& config, const std::vector<std::string>& routes);

// The whole wireproxy.conf text for one candidate endpoint ("node:port"). Every Address item is
// written as its host address (/32 for IPv4, /128 for IPv6) and the MTU as a decimal number. Of
// the peers only those of peer_routes are written, each with its routes as its AllowedIPs (never
// the user's own, so that none is empty, which wireproxy would widen to every address, and no
// route is listed twice): the node's peer with the candidate endpoint, any other with its own
// Endpoint. Throws CommandError "The config's <Key> holds a control character." for a value that
// would break the file's lines. With a login, the SOCKS port takes only clients that give it.
std::string wireproxy_config_text(const WireGuardConfig& config, std::string_view endpoint, std::uint16_t socks_port,
                                  const std::optional<net::SocksLogin>& login = std::nullopt);

// The last three non-blank lines of wireproxy's log, each without the date and time that Go's
// logger writes first, joined with " / "; or "no output".
std::string log_tail(std::string_view log);
// The line without a leading "YYYY/MM/DD HH:MM:SS " (with or without microseconds), also after a
// level word ("ERROR: "), which stays.
std::string without_log_stamp(std::string_view line);
// The text with every key of the configuration (private, public, preshared) replaced by
// kHiddenKey: wireproxy names a key it refuses, and kova never shows one.
inline constexpr std::string_view kHiddenKey = "(hidden)";
std::string without_keys(std::string text, const WireGuardConfig& config);

// ---- The process -----------------------------------------------------------------------------

// The wireproxy program next to the kova program file. Throws CommandError: the OS text when
// the program's own path is unknown, "No app folder", or the path followed by kWireproxyMissing.
std::filesystem::path wireproxy_path();
std::filesystem::path wireproxy_path_for(const std::filesystem::path& program_file);

struct WireproxyStart {
  std::string config_text;  // the stored WireGuard configuration
  // The port written into wireproxy's configuration: a free one for each start
  // (net::unbound_loopback_port), never the relay's.
  std::uint16_t socks_port = 0;
  // The user name and password wireproxy's SOCKS port takes: fresh for each start (with_port in
  // the connect routine makes another), written into its configuration and never logged.
  net::SocksLogin login = fresh_socks_login();
  std::filesystem::path wireproxy;
  std::filesystem::path data_folder;  // made private (0700) when needed
  std::chrono::milliseconds node_deadline{20000};
  std::string portal_domain = build::kPortalDomain;  // the host the tunnel probe asks for
  const Clock* clock = &real_clock();
  StartTiming timing{};
};

// Writes wireproxy.conf for the endpoint, starts wireproxy, waits for its SOCKS port and then
// for the portal through the tunnel. The port counts as wireproxy's once the system's table of
// listening sockets shows it among wireproxy's descriptors; every probe checks that again
// (port_check.hpp). Answers the running wireproxy or throws CommandError:
//   the configuration parser's sentence, a control-character sentence, the OS text (folder, file),
//   "Couldn't start wireproxy: <OS text>", "wireproxy stopped: <log tail>.", ForeignPortHolder
//   (another program listens on the port), "wireproxy didn't start.", "The WireGuard server
//   doesn't answer (<SOCKS error>). Check your internet connection, or the config.", or, when the
//   portal answers by its address in the tunnel but not by its name and the config names DNS
//   servers: "The DNS server in the config (DNS = <servers>) doesn't answer through the tunnel.
//   Check the DNS line of the config." when none of them takes a connection on port 53 through
//   the tunnel, else "... doesn't know <portal domain>. Check the DNS line of the config." (with
//   several servers: "The DNS servers ... don't ...").
// On failure no wireproxy of this start is left running; wireproxy.conf is gone either way.
// Every wait looks at start.timing.socks.stopped and gives up with "Stopped while connecting."
platform::ChildProcess start_wireproxy(const WireproxyStart& start, std::string_view endpoint);

// True while the process has not ended; a failed query counts as ended.
bool child_running(platform::ChildProcess& child);

// Counts a stop (state.stops), then increments the generation, then, holding the slot, drops the
// relay's route (the engine's connections get nothing from then on), kills the wireproxy there
// (if any), waits for it and drops it. Everything else stays as it is.
void stop_wireproxy(AppState& state);
// A connect's own stop of the old tunnel: the same without counting a stop. Answers the
// generation it made: the connect notes that value, so that any later stop is told apart from
// its own.
std::uint64_t end_tunnel(AppState& state);

// Removes a wireproxy.conf that an interrupted earlier run left behind; errors are ignored.
void remove_leftover_wireproxy_conf(const std::filesystem::path& data_folder);

}  // namespace kova::tunnel
