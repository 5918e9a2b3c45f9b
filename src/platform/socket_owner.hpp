#pragma once
// Who listens on a local TCP port: the listening sockets of kova's network namespace that take
// connections to 127.0.0.1 there, with their users and inodes, asked of the kernel's socket
// diagnostics (a sock_diag netlink query, some 50 microseconds) or, where that is not to be had,
// read from the TCP tables /proc/net/tcp and tcp6 (some milliseconds: the kernel writes out every
// TCP socket); and which process holds a socket among its descriptors. Reads only.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::platform {

struct ListeningSocket {
  std::uint64_t inode = 0;  // the socket's inode: "socket:[inode]" among its holders' descriptors
  uid_t uid = 0;            // the user who made it
  // Bound to 127.0.0.1 itself (or to ::ffff:127.0.0.1); false for a wildcard address (0.0.0.0,
  // ::), which takes connections to 127.0.0.1 only while nothing is bound to it itself.
  bool loopback = false;
  bool ipv6 = false;  // an IPv6 socket
  // An IPv6 wildcard whose IPV6_V6ONLY is not known: it takes connections to 127.0.0.1 only when
  // that option is off. The kernel's diagnostics tell it, and leave IPv6-only sockets out. The
  // /proc tables don't; where only such wildcards listen on the port, a connection to 127.0.0.1
  // there (nothing is sent on it) tells: taken, they take both families; refused, they are
  // IPv6-only and left out. Set only when that connection got no answer in time.
  bool maybe_ipv6_only = false;
  friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};

// The sockets that listen on the port and take (or, maybe_ipv6_only, may take) connections to
// 127.0.0.1 there: by the kernel's diagnostics; from the /proc tables when those can't be asked
// (a kernel without them, a sandbox that refuses netlink). Throws std::system_error when neither
// answers.
std::vector<ListeningSocket> loopback_listeners(std::uint16_t port);

// The same by the kernel's socket diagnostics alone. Throws std::system_error (a missing
// diagnostics module answers ENOENT).
std::vector<ListeningSocket> diagnosed_loopback_listeners(std::uint16_t port);

// The same from the /proc tables alone (with the connection that tells an IPv6-only wildcard, see
// ListeningSocket). Throws std::system_error when /proc/net/tcp can't be read;
// a missing /proc/net/tcp6 (no IPv6) counts as empty.
std::vector<ListeningSocket> proc_loopback_listeners(std::uint16_t port);

// The sockets of one table's text (/proc/net/tcp when ipv6 is false, /proc/net/tcp6 otherwise)
// that listen on the port and would take a connection to 127.0.0.1 there. Lines that can't be
// read are skipped.
std::vector<ListeningSocket> parse_loopback_listeners(std::string_view table, bool ipv6, std::uint16_t port);

// Whether the process has the socket among its open descriptors; false when they can't be read.
bool process_holds_socket(pid_t pid, std::uint64_t inode);

struct SocketHolder {
  pid_t pid = 0;
  std::string name;  // the program's name as the system keeps it (/proc/<pid>/comm)
};
// A process that holds the socket, among those whose descriptors kova may read (its own user's,
// every one's for root); none when no readable process holds it.
std::optional<SocketHolder> find_socket_holder(std::uint64_t inode);

// A netlink socket to the kernel's socket diagnostics kept open for many questions, each one a
// single request for one socket named by its addresses (some ten microseconds). One thread at a
// time. Where the diagnostics can't be asked (a kernel without them, a sandbox that refuses
// netlink) the answers come from the /proc tables instead (some milliseconds).
class SocketDiagnostics {
 public:
  SocketDiagnostics();
  ~SocketDiagnostics();
  SocketDiagnostics(const SocketDiagnostics&) = delete;
  SocketDiagnostics& operator=(const SocketDiagnostics&) = delete;

  // The user of the socket at the other end of a TCP connection between two loopback addresses of
  // this machine (the connected socket's own end is the descriptor). None when that socket is no
  // longer held by any process (its holder closed it, so it has no user to tell), or can't be
  // found. A socket's user is the one whose process made it.
  std::optional<uid_t> peer_user(int connected_socket);

  // The inode of the socket that would take a connection to 127.0.0.1:port right now, as the
  // kernel picks it (a socket bound to 127.0.0.1 itself before a wildcard one). None when no
  // socket would. By the diagnostics alone: throws std::system_error when they can't be asked.
  std::optional<std::uint64_t> loopback_listener(std::uint16_t port);

 private:
  int fd_ = -1;  // -1: the diagnostics can't be asked; the tables answer
  std::uint32_t sequence_ = 0;
};

// Whether the connection's other end is a socket of this process's own (effective) user: the
// check every listener of kova's makes before it reads a byte of a connection. False when that
// can't be told.
bool peer_is_own_user(SocketDiagnostics& diagnostics, int connected_socket);

// The login name of the user, or none.
std::optional<std::string> user_name(uid_t uid);

}  // namespace kova::platform
