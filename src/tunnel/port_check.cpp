#include "tunnel/port_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <system_error>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"

namespace kova::tunnel {

namespace {

std::string port_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The program's name as it may stand in a sentence: control characters become "?".
std::string printable(std::string name) {
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return name.empty() ? "a program without a name" : name;
}

std::string user_text(uid_t uid) { return platform::user_name(uid).value_or(std::to_string(uid)); }

std::vector<platform::ListeningSocket> listeners_on(std::uint16_t port) {
  try {
    return platform::loopback_listeners(port);
  } catch (const std::system_error& e) {
    throw CommandError("Couldn't see which program listens on kova's tunnel port " + port_text(port) + ": " +
                       platform::os_error_text(e.code().value()) + ".");
  }
}

}  // namespace

std::string holder_sentence(std::uint16_t port, const platform::ListeningSocket& socket) {
  const bool other_user = socket.uid != ::geteuid();
  std::string who;
  if (const auto holder = platform::find_socket_holder(socket.inode)) {
    who = printable(holder->name) + " (process " + std::to_string(holder->pid);
    if (other_user) who += ", user " + user_text(socket.uid);
    who += ")";
  } else if (other_user) {
    who = "a program of the user " + user_text(socket.uid) + ", which kova may not look into";
  } else {
    who = "a program kova can't see";
  }
  return "Another program holds kova's tunnel port " + port_text(port) + ": " + who + ".";
}

namespace {

// What listens on 127.0.0.1:port, `ours` telling wireproxy's sockets from others; and, when
// wireproxy's, the inodes of its sockets that take the connections.
PortLook look_with(std::uint16_t port, const std::function<bool(const platform::ListeningSocket&)>& ours,
                   std::vector<std::uint64_t>* taking = nullptr) {
  std::vector<platform::ListeningSocket> loopback, wildcard, maybe_ipv6_only;
  for (const auto& socket : listeners_on(port)) {
    if (socket.loopback) {
      loopback.push_back(socket);
    } else {
      (socket.maybe_ipv6_only ? maybe_ipv6_only : wildcard).push_back(socket);
    }
  }
  // A socket bound to 127.0.0.1 itself takes every connection there, before any wildcard; a
  // wildcard (0.0.0.0, or :: without IPV6_V6ONLY) takes them when there is none; an IPv6 wildcard
  // whose option the table didn't tell perhaps.
  for (const auto* group : {&loopback, &wildcard, &maybe_ipv6_only}) {
    if (group->empty()) continue;
    for (const auto& socket : *group) {
      if (ours(socket)) continue;
      return {group == &maybe_ipv6_only ? PortState::Unclear : PortState::Foreign, holder_sentence(port, socket)};
    }
    if (taking) {
      for (const auto& socket : *group) taking->push_back(socket.inode);
    }
    return {PortState::Wireproxy, {}};
  }
  return {PortState::Free, {}};
}

}  // namespace

PortLook look_at_port(std::uint16_t port, std::optional<pid_t> wireproxy) {
  return look_with(port, [&](const platform::ListeningSocket& socket) {
    return wireproxy && platform::process_holds_socket(*wireproxy, socket.inode);
  });
}

std::optional<net::RelayRoute> wireproxy_route(std::uint16_t port, const platform::ChildProcess& wireproxy,
                                               std::optional<net::SocksLogin> login) {
  std::vector<std::uint64_t> taking;
  const pid_t pid = wireproxy.pid();
  if (look_with(
          port,
          [&](const platform::ListeningSocket& socket) { return platform::process_holds_socket(pid, socket.inode); },
          &taking)
          .state != PortState::Wireproxy)
    return std::nullopt;
  auto ended = std::make_shared<net::Socket>(::fcntl(wireproxy.pidfd(), F_DUPFD_CLOEXEC, 0));
  if (!ended->valid()) return std::nullopt;
  // Seen now: the sockets that take connections on the port are wireproxy's own. Each connection
  // then needs two things to hold, each a kernel's guarantee. wireproxy still runs (its pidfd):
  // its listener is no other process's, not even one it was handed to. And the socket the kernel
  // gives a connection to 127.0.0.1:port right now is one of those seen (asked of the kernel's
  // socket diagnostics as one socket, some ten microseconds; an inode is never given to another
  // socket while its own lives): a listener wireproxy closed is no longer, and no other socket can
  // be bound to the address while one of those listens there.
  net::RelayRoute route;
  route.port = port;
  route.ended = ended;
  route.login = std::move(login);
  route.admits = [port, ended, taking = std::move(taking)](bool) {
    pollfd p{ended->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return false;  // it has ended (or can't be asked)
    const auto seen = [&](std::uint64_t inode) {
      return std::find(taking.begin(), taking.end(), inode) != taking.end();
    };
    // The relay's workers ask at once, each with its own socket to the diagnostics.
    thread_local platform::SocketDiagnostics diagnostics;
    try {
      const std::optional<std::uint64_t> listener = diagnostics.loopback_listener(port);
      return listener && seen(*listener);
    } catch (const std::system_error&) {
      // No diagnostics here: the tables tell.
    }
    try {
      return look_with(port, [&](const platform::ListeningSocket& socket) { return seen(socket.inode); }).state ==
             PortState::Wireproxy;
    } catch (const CommandError&) {
      return false;
    }
  };
  return route;
}

SocksTimeouts checked_for(SocksTimeouts timeouts, std::uint16_t port, pid_t wireproxy,
                          std::optional<net::SocksLogin> login) {
  timeouts.login = std::move(login);
  timeouts.check_proxy = [port, wireproxy, earlier = std::move(timeouts.check_proxy)](bool connected) {
    if (earlier) earlier(connected);
    const PortLook look = look_at_port(port, wireproxy);
    switch (look.state) {
      case PortState::Wireproxy:
        return;
      case PortState::Foreign:
      case PortState::Unclear:
        throw ForeignPortHolder(look.holder_sentence);
      case PortState::Free:
        // Before: the connection will be refused. After: whoever took it has let go since.
        if (connected) throw SocksError("wireproxy no longer listens");
        return;
    }
  };
  return timeouts;
}

}  // namespace kova::tunnel
