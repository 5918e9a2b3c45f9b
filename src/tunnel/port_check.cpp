#include "tunnel/port_check.hpp"

#include <unistd.h>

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

PortLook look_at_port(std::uint16_t port, std::optional<pid_t> wireproxy) {
  const auto ours = [&](const platform::ListeningSocket& socket) {
    return wireproxy && platform::process_holds_socket(*wireproxy, socket.inode);
  };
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
    return {PortState::Wireproxy, {}};
  }
  return {PortState::Free, {}};
}

SocksTimeouts checked_for(SocksTimeouts timeouts, std::uint16_t port, pid_t wireproxy) {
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
