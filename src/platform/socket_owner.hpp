#pragma once
// Who listens on a local TCP port, as /proc shows it: the listening sockets of the system's TCP
// tables (/proc/net/tcp and /proc/net/tcp6, for the network namespace kova runs in) that take
// connections to 127.0.0.1, and which process holds a socket among its descriptors. Reads only.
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
  bool ipv6 = false;  // from the IPv6 table: a wildcard there may be an IPv6-only socket
  friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};

// The sockets of one table's text (/proc/net/tcp when ipv6 is false, /proc/net/tcp6 otherwise)
// that listen on the port and would take a connection to 127.0.0.1 there. Lines that can't be
// read are skipped.
std::vector<ListeningSocket> parse_loopback_listeners(std::string_view table, bool ipv6, std::uint16_t port);

// Both tables of this network namespace. Throws std::system_error when /proc/net/tcp can't be
// read; a missing /proc/net/tcp6 (no IPv6) counts as empty.
std::vector<ListeningSocket> loopback_listeners(std::uint16_t port);

// Whether the process has the socket among its open descriptors; false when they can't be read.
bool process_holds_socket(pid_t pid, std::uint64_t inode);

struct SocketHolder {
  pid_t pid = 0;
  std::string name;  // the program's name as the system keeps it (/proc/<pid>/comm)
};
// A process that holds the socket, among those whose descriptors kova may read (its own user's,
// every one's for root); none when no readable process holds it.
std::optional<SocketHolder> find_socket_holder(std::uint64_t inode);

// The login name of the user, or none.
std::optional<std::string> user_name(uid_t uid);

}  // namespace kova::platform
