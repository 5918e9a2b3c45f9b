#pragma once
// One kova per user: a starting kova asks a running one (on 127.0.0.1:kInstancePort) to show
// its window and then ends. The running one greets every local connection with "kova\n" and
// shows its main window when it reads "show\n". Only sockets of the same user take part: a
// listener of another user counts as no instance, and a connection from another user is dropped
// unanswered. Also the pick of the tunnel's SOCKS port.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/loopback.hpp"

namespace kova {

inline constexpr std::uint16_t kInstancePort = 47799;
inline constexpr std::string_view kInstanceGreeting = "kova\n";
inline constexpr std::string_view kInstanceShowRequest = "show\n";

// The probe of a start: true when a running kova of this user greeted us and took the "show"
// request; the caller then ends with exit code 0. Any failure (nothing listens, no greeting in
// 2 s, other bytes, another user's socket, a failed write) answers false: we are the only one.
bool hand_over_to_running_instance(std::uint16_t port = kInstancePort);

// Binds the listener; none when the port is taken (start-up goes on without one, silently).
std::optional<net::Listener> bind_instance_listener(std::uint16_t port = kInstancePort);

// Serves the listener on a thread of its own until stop_instance_listener(), one connection
// after the other; on_show runs on that thread for every "show" request (post to the main
// thread there).
void start_instance_listener(net::Listener listener, std::function<void()> on_show);
// Closes the listener and joins its thread; a start from then on runs as a new instance.
void stop_instance_listener();

// The tunnel's SOCKS port, the one the PAC script names: a port the system finds free on
// 127.0.0.1, with kova's listener there (for the relay, for the whole run); or the system's error
// text.
struct SocksPort {
  net::Listener listener;
  std::uint16_t port = 0;  // meaningful when ok()
  std::string error;
  bool ok() const { return error.empty(); }
};
SocksPort pick_socks_port();

// Writes "no free port: " and the error to standard error and ends the program with code 101.
[[noreturn]] void exit_no_free_port(std::string_view error);

// Owners of loopback sockets, read from the kernel's table of IPv4 TCP sockets (the text of
// /proc/net/tcp). Pure: the table is passed in.
namespace tcp_table {

// The uid of the socket listening on 127.0.0.1:port.
std::optional<unsigned> listener_owner(std::string_view table, std::uint16_t port);

}  // namespace tcp_table

}  // namespace kova
