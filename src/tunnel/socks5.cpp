/*
 * Provides a blocking SOCKS5 client that speaks over a TCP connection to 127.0.0.1.
 * connect_loopback opens a non-blocking socket and waits for the connection in poll slices, so
 * that a stop callback is seen within about 50 ms. It then makes the socket blocking again.
 * socks5_greet calls the check_proxy hook before and after connecting, sets the socket time-outs
 * and settles either no authentication or a user name and password. socks5_connect then sends a
 * CONNECT by domain name and reads past the reply. When a stop callback is given, every reply read
 * goes through read_exact_watched; otherwise only the socket time-outs bound it.
 */
#include "tunnel/socks5.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace kova::tunnel {

namespace {

// The request gives the host's length in a single byte, so 255 is the longest name it can carry.
constexpr std::size_t kMaxHostBytes = 255;

[[noreturn]] void throw_os(int code) {
  // A socket time-out shows as EAGAIN; say what it means.
  if (code == EAGAIN || code == EWOULDBLOCK) code = ETIMEDOUT;
  throw SocksError(platform::os_error_text(code));
}

using Clock = std::chrono::steady_clock;
// The longest a wait goes without looking at its owner's stop.
constexpr std::chrono::milliseconds kStopLook{50};

[[noreturn]] void throw_stopped() { throw SocksError(std::string(kSocksStopped)); }

// Waits for the events until the time-out; 0 when they came, else the errno of the failure
// (ETIMEDOUT when the time ran out). Gives up with kSocksStopped once stopped says so.
int wait_events(int fd, short events, std::chrono::milliseconds timeout, const std::function<bool()>& stopped) {
  // The deadline is fixed once, so neither EINTR restarts nor the short stop slices make the total
  // wait any longer.
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (stopped && stopped()) throw_stopped();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    // With a 3000 ms time-out and a stop callback, poll runs in 50 ms slices, about 60 of them,
    // and stopped() is asked before each. Without a callback, one poll covers the whole remaining
    // time.
    const auto slice = stopped ? std::min(left, kStopLook) : left;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
    // Any readiness counts as arrival, error and hang-up included; the caller learns the real
    // outcome from SO_ERROR or recv. A result of 0 means the slice ran out, so the loop checks the
    // stop and the remaining time again.
    if (rc > 0) return 0;
    if (rc < 0 && errno != EINTR) return errno;
  }
}

// When a non-blocking connect finishes, the socket becomes writable whether it succeeded or
// failed. SO_ERROR then gives 0, or the failure's errno, for example ECONNREFUSED when nothing
// listens.
int wait_connected(int fd, std::chrono::milliseconds timeout, const std::function<bool()>& stopped) {
  if (const int error = wait_events(fd, POLLOUT, timeout, stopped); error != 0) return error;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

std::string socks_request(std::string_view host, std::uint16_t port) {
  // The bytes are version 5, command 1 (CONNECT), reserved 0, address type 3 (domain name) and the
  // length byte. socks5_connect has already refused hosts over 255 bytes, so the length cast
  // cannot wrap.
  std::string request{'\x05', '\x01', '\x00', '\x03', static_cast<char>(host.size())};
  request.append(host);
  // The port goes in network order, high byte first: port 80 becomes 0x00 0x50.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  return request;
}

// Reads the bound address that follows the reply's head; its bytes are not used.
void skip_bound_address(TcpStream& stream, std::uint8_t type) {
  // The whole reply has to be read so the stream sits at the destination's first byte. Type 1
  // (IPv4) is 4+2 bytes, type 4 (IPv6) is 16+2, and type 3 has a length byte first: 11 gives 13
  // more bytes.
  std::size_t length = 0;
  if (type == 1) {
    length = 4 + 2;
  } else if (type == 4) {
    length = 16 + 2;
  } else if (type == 3) {
    std::array<std::uint8_t, 1> n{};
    stream.read_exact(n);
    length = std::size_t{n[0]} + 2;
  } else {
    throw SocksError("SOCKS reply with address type " + std::to_string(type));
  }
  std::vector<std::uint8_t> skipped(length);
  stream.read_exact(skipped);
}

}  // namespace

// Makes two independent 16-byte draws, each turned into 32 hexadecimal characters, so both fit the
// one-byte lengths of the login request.
net::SocksLogin fresh_socks_login() {
  const auto random_hex = [] {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      // getrandom may be interrupted or return fewer bytes than asked for, so the loop continues
      // until all 16 are filled.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw SocksError("No random bytes for wireproxy's login: " + platform::os_error_text(errno));
      got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
      // Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7".
      text.push_back(kDigits[b >> 4]);
      text.push_back(kDigits[b & 0xF]);
    }
    return text;
  };
  return {random_hex(), random_hex()};
}

// The moved-from stream is left holding -1, so only one object ever closes the descriptor.
TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    // The stream's own descriptor is closed before it takes the other's. The self-move guard keeps
    // it from closing the very descriptor it would take.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a later close() or the destructor do nothing.
  fd_ = -1;
}

void TcpStream::set_timeouts(std::chrono::milliseconds io) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(io).count();
  // The time-out is split into seconds and microseconds: 2500 ms is 2,500,000 µs, which gives {2,
  // 500000}. A zero timeval would mean no time-out at all.
  timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the failure comes back as EPIPE and
    // is thrown. A partial send moves the view forward and sends again.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TcpStream::read_exact(std::span<std::uint8_t> into) {
  while (!into.empty()) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    // recv returning 0 means the peer closed in order before enough bytes came.
    if (n == 0) throw SocksError("failed to fill whole buffer");
    into = into.subspan(static_cast<std::size_t>(n));
  }
}

std::string TcpStream::read_to_end(std::size_t max) {
  std::string text;
  std::array<char, 8192> chunk{};
  while (text.size() < max) {
    // Each read asks only for what is left under max, so the text never exceeds it: with max 65536
    // it stops at 64 KiB even if the peer keeps sending.
    const ssize_t n = ::recv(fd_, chunk.data(), std::min(chunk.size(), max - text.size()), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

namespace {

// Reads exactly into.size() bytes, each wait bounded by the io time-out and cut short by a stop.
void read_exact_watched(TcpStream& stream, std::span<std::uint8_t> into, const SocksTimeouts& timeouts) {
  // Without a stop callback, the blocking read is bounded only by the SO_RCVTIMEO that
  // socks5_greet set.
  if (!timeouts.stopped) {
    stream.read_exact(into);
    return;
  }
  while (!into.empty()) {
    if (const int error = wait_events(stream.fd(), POLLIN, timeouts.io, timeouts.stopped); error != 0) throw_os(error);
    // MSG_DONTWAIT keeps a readiness that turns out empty from blocking past a stop; EAGAIN just
    // goes back to waiting.
    const ssize_t n = ::recv(stream.fd(), into.data(), into.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw_os(errno);
    }
    if (n == 0) throw SocksError("failed to fill whole buffer");
    into = into.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace

TcpStream connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  return connect_loopback(port, timeout, nullptr);
}

TcpStream connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout,
                           const std::function<bool()>& stopped) {
  // The socket starts non-blocking so that connect returns EINPROGRESS and the wait can be bounded
  // and stopped.
  TcpStream stream(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (stream.fd() < 0) throw_os(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) throw_os(errno);
    if (const int error = wait_connected(stream.fd(), timeout, stopped); error != 0) throw_os(error);
  }
  // Blocking mode is restored because write_all, read_exact and read_to_end rely on SO_RCVTIMEO
  // and SO_SNDTIMEO rather than on poll.
  const int flags = ::fcntl(stream.fd(), F_GETFL);
  ::fcntl(stream.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return stream;
}

TcpStream socks5_greet(std::uint16_t socks_port, const SocksTimeouts& timeouts) {
  // The order matters: the listener is checked before connecting and again once connected, both
  // before any byte is sent, and a throw from either check refuses that listener.
  if (timeouts.check_proxy) timeouts.check_proxy(false);
  TcpStream stream = connect_loopback(socks_port, timeouts.connect, timeouts.stopped);
  if (timeouts.check_proxy) timeouts.check_proxy(true);
  stream.set_timeouts(timeouts.io);

  const auto& login = timeouts.login;
  // Only one method is offered, 0x02 (user name and password) or 0x00 (none), and the answer has
  // to name exactly that method.
  const char method_wanted = login ? '\x02' : '\x00';
  stream.write_all(std::string{'\x05', '\x01', method_wanted});
  std::array<std::uint8_t, 2> method{};
  read_exact_watched(stream, method, timeouts);
  if (method[0] != 0x05 || method[1] != static_cast<std::uint8_t>(method_wanted))
    throw SocksError("SOCKS handshake failed");
  if (!login) return stream;
  // This is the RFC 1929 request: version 1, the user name's length and bytes, then the password's
  // length and bytes.
  std::string request{'\x01', static_cast<char>(login->username.size())};
  request += login->username;
  request.push_back(static_cast<char>(login->password.size()));
  request += login->password;
  stream.write_all(request);
  std::array<std::uint8_t, 2> status{};
  read_exact_watched(stream, status, timeouts);
  // Status 0 is the only success; anything else refuses the login.
  if (status[0] != 0x01 || status[1] != 0x00) throw SocksError("SOCKS login refused");
  return stream;
}

TcpStream socks5_connect(std::uint16_t socks_port, std::string_view host, std::uint16_t port,
                         const SocksTimeouts& timeouts) {
  // The length is checked before any connection is made, so a name that is too long costs no
  // connection and no check.
  if (host.size() > kMaxHostBytes) throw SocksError("Host name too long for SOCKS (over 255 bytes)");
  TcpStream stream = socks5_greet(socks_port, timeouts);

  stream.write_all(socks_request(host, port));
  std::array<std::uint8_t, 4> head{};  // version, reply code, reserved, address type
  read_exact_watched(stream, head, timeouts);
  // Any non-zero reply code fails the connect, for example 5, which is a refused connection in RFC
  // 1928.
  if (head[1] != 0) throw SocksError("SOCKS connect failed (" + std::to_string(head[1]) + ")");
  skip_bound_address(stream, head[3]);
  return stream;
}

}  // namespace kova::tunnel
