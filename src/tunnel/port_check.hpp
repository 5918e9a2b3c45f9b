#pragma once
// Who listens on wireproxy's SOCKS port. wireproxy has to bind its port itself, and any local
// program, of any user, could take it first (or once wireproxy has ended): whatever goes to the
// port (kova's own tunnel probes and primary-node query, the connections the relay passes on from
// the web engine) must reach the wireproxy kova started and nothing else. So the socket that takes
// connections to 127.0.0.1 on the port is looked up in the system's table of listening sockets
// and must be among that wireproxy's descriptors: before each connection is made, and again once
// it is made, before any byte is sent.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/command_error.hpp"
#include "core/relay.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "tunnel/socks5.hpp"

namespace kova::tunnel {

// Another program listens on the port; the sentence names it. Not a SocksError: it ends the
// start (or the connect) at once rather than counting as one failed probe.
struct ForeignPortHolder : CommandError {
  using CommandError::CommandError;
};

enum class PortState {
  Free,       // nothing listens there
  Wireproxy,  // every socket that takes connections to 127.0.0.1 there is wireproxy's
  Foreign,    // another program's socket takes them
  // Only another program's socket on the IPv6 wildcard whose IPV6_V6ONLY the system's table
  // didn't tell (the /proc tables, where the kernel's socket diagnostics can't be asked): it takes
  // connections to 127.0.0.1 unless it is IPv6-only. Nothing is sent while this holds.
  Unclear,
};

struct PortLook {
  PortState state = PortState::Free;
  std::string holder_sentence;  // for Foreign and Unclear
};

// What listens on 127.0.0.1:port, wireproxy being the process given (none: it has ended). A socket
// that takes no connection to 127.0.0.1 (another address, an IPv6-only wildcard) is no listener
// there. Throws CommandError when the system's table can't be read.
PortLook look_at_port(std::uint16_t port, std::optional<pid_t> wireproxy);

// "Another program holds kova's tunnel port 127.0.0.1:<port>: " and who it is: the program's
// name and process, or the user it belongs to when kova may not look into it, and a full stop.
std::string holder_sentence(std::uint16_t port, const platform::ListeningSocket& socket);

// The SOCKS settings with the check of the port's listener and wireproxy's login: the exchange
// throws ForeignPortHolder when another program's socket would take the connection (before it is
// made) or took it (once it is made), and SocksError when wireproxy no longer listens once it is
// made.
SocksTimeouts checked_for(SocksTimeouts timeouts, std::uint16_t port, pid_t wireproxy,
                          std::optional<net::SocksLogin> login);

// The relay's route to the running wireproxy's port, logging in with wireproxy's login: each
// connection goes on only while that wireproxy runs and the socket that takes connections on the
// port is one of its that do so now (the kernel's socket diagnostics, some ten microseconds a
// look), before the relay connects and again once it is connected; its connections end when it
// does. None when wireproxy's own listener doesn't take them now. Throws CommandError when the
// system's table can't be read.
std::optional<net::RelayRoute> wireproxy_route(std::uint16_t port, const platform::ChildProcess& wireproxy,
                                               std::optional<net::SocksLogin> login);

}  // namespace kova::tunnel
