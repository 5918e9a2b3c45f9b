/*
 * Keeps one kova per user on a loopback TCP port and picks the SOCKS port. A starting instance
 * connects, checks through the kernel's /proc/net/tcp table that the listener belongs to its own
 * uid, reads the greeting and writes the show request. The running instance serves each connection
 * on a server thread that greets and calls on_show once the request arrives. The one running
 * server lives in a mutex-guarded global that start and stop exchange.
 */
#include "app/instance.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kova {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 500ms;
constexpr auto kReadTimeout = 2s;
// The state column's text for listening sockets, compared as a string.
constexpr std::string_view kListenState = "0A";

// ---- the kernel's socket table ----

struct TableRow {
  net::Endpoint local;
  net::Endpoint remote;
  std::string_view state;
  unsigned uid = 0;
};

// Runs of spaces and tabs separate fields, so padding never yields empty fields; the views point
// into line.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <class T>
bool parse_number(std::string_view text, int base, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // Empty text, trailing characters or overflow all fail, so "BB47" fits uint16_t but "1BB47" does
  // not.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "0100007F:BB47": the address as the kernel's 32-bit word in network order, printed as a
// number of this machine's byte order, then the port in host order.
std::optional<net::Endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  // Only eight hex digits, a colon, then four digits, 13 characters in all, are accepted.
  if (colon != 8 || text.size() != 13) return std::nullopt;
  std::uint32_t word = 0;
  std::uint16_t port = 0;
  if (!parse_number(text.substr(0, 8), 16, word) || !parse_number(text.substr(9), 16, port)) return std::nullopt;
  // On a little-endian machine, 0100007F reads as 0x0100007F and ntohl gives 0x7F000001, that is
  // 127.0.0.1.
  return net::Endpoint{ntohl(word), port};
}

// Columns: sl, local_address, rem_address, st, tx:rx queues, tr:when, retrnsmt, uid, ...
std::optional<TableRow> parse_row(std::string_view line) {
  const auto fields = split_blanks(line);
  // The first field must end in a colon, which skips the header line.
  if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
  const auto local = parse_endpoint(fields[1]);
  const auto remote = parse_endpoint(fields[2]);
  TableRow row;
  if (!local || !remote || !parse_number(fields[7], 10, row.uid)) return std::nullopt;
  row.local = *local;
  row.remote = *remote;
  // The state is a view into the table text and lives only as long as that text.
  row.state = fields[3];
  return row;
}

template <class Match>
std::optional<unsigned> find_owner(std::string_view table, Match match) {
  while (!table.empty()) {
    const auto newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    // The next slice is taken before parsing, so a last line without a newline is still read, and
    // a malformed line is skipped.
    table = newline == std::string_view::npos ? std::string_view() : table.substr(newline + 1);
    if (const auto row = parse_row(line); row && match(*row)) return row->uid;
  }
  return std::nullopt;
}

std::string read_socket_table() {
  std::ifstream in("/proc/net/tcp", std::ios::binary);
  std::ostringstream text;
  // A missing file gives empty text, so no owner is found.
  text << in.rdbuf();
  return text.str();
}

// ---- same-user checks ----

bool listener_is_ours(std::uint16_t port) {
  const auto owner = tcp_table::listener_owner(read_socket_table(), port);
  // An unknown owner counts the same as another user's listener.
  return owner && *owner == ::getuid();
}

// ---- the exchange ----

bool reads(const net::Socket& s, std::string_view expected) {
  std::string got(expected.size(), '\0');
  // A short read, a timeout or different bytes all answer false.
  return net::read_exact(s, got.data(), got.size(), kReadTimeout) && got == expected;
}

// Only this user's connections come here (the server thread closes any other user's unread).
void serve_one(const net::Socket& connection, const std::function<void()>& on_show) {
  net::set_read_timeout(connection, kReadTimeout);
  // The greeting goes out before anything is read, and the show request must follow it.
  if (!net::write_all(connection, kInstanceGreeting)) return;
  if (!reads(connection, kInstanceShowRequest)) return;
  try {
    on_show();
  } catch (...) {
    // A show that could not be posted is not the newcomer's concern.
  }
}

std::mutex listener_mutex;
std::unique_ptr<net::ServerThread> running_listener;  // guarded by listener_mutex

}  // namespace

namespace tcp_table {

std::optional<unsigned> listener_owner(std::string_view table, std::uint16_t port) {
  const net::Endpoint local{net::kLoopback, port};
  return find_owner(table, [&](const TableRow& row) { return row.state == kListenState && row.local == local; });
}

}  // namespace tcp_table

bool hand_over_to_running_instance(std::uint16_t port) {
  try {
    const net::Socket s = net::connect_loopback(port, kConnectTimeout);
    // The owner is checked only once the connect has succeeded, and no bytes go to another user's
    // socket.
    if (!listener_is_ours(port)) return false;
    net::set_read_timeout(s, kReadTimeout);
    return reads(s, kInstanceGreeting) && net::write_all(s, kInstanceShowRequest);
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<net::Listener> bind_instance_listener(std::uint16_t port) {
  try {
    return net::listen_loopback(port);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void start_instance_listener(net::Listener listener, std::function<void()> on_show) {
  auto server = std::make_unique<net::ServerThread>(
      std::move(listener),
      [on_show = std::move(on_show)](const net::Socket& connection) { serve_one(connection, on_show); });
  std::unique_ptr<net::ServerThread> previous;
  // The lock is declared after previous, so the old server stops only after listener_mutex is
  // released.
  std::lock_guard lock(listener_mutex);
  previous = std::exchange(running_listener, std::move(server));
}

void stop_instance_listener() {
  std::unique_ptr<net::ServerThread> stopping;
  {
    std::lock_guard lock(listener_mutex);
    stopping = std::move(running_listener);
  }
  // The join happens outside the lock, and a second stop finds null and does nothing.
  stopping.reset();
}

SocksPort pick_socks_port() {
  try {
    // Port 0 lets the system choose a port, which listener.port then reports.
    net::Listener listener = net::listen_loopback(0);
    const std::uint16_t port = listener.port;
    return {std::move(listener), port, {}};
  } catch (const std::system_error& e) {
    return {{}, 0, net::os_error_text(e)};
  }
}

void exit_no_free_port(std::string_view error) {
  std::cerr << "no free port: " << error << std::endl;
  std::exit(101);
}

}  // namespace kova
