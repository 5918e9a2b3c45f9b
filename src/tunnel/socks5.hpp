#pragma once
// The SOCKS5 client that every probe of the tunnel goes through (RFC 1928: CONNECT by domain
// name, with the user name and password of RFC 1929 when wireproxy wants them, else no
// authentication), and the small blocking TCP stream it answers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "core/relay.hpp"

namespace kova::tunnel {

// A failure of the SOCKS exchange or of the stream. The sentence has no full stop: callers put
// it inside their own sentences.
struct SocksError : CommandError {
  using CommandError::CommandError;
};

struct SocksTimeouts {
  std::chrono::milliseconds connect{3000};  // reaching the proxy
  std::chrono::milliseconds io{6000};       // each blocking read or write, also on the answered stream
  // Looked at every few tens of milliseconds while the exchange waits: true gives up at once
  // with kSocksStopped. Empty: the waits run their full time.
  std::function<bool()> stopped{};
  // Looks at the proxy's listener before the connection is made (false) and once it is made,
  // before any byte is sent (true); it throws to refuse that listener. Empty: no look.
  std::function<void(bool connected)> check_proxy{};
  // The user name and password the proxy wants (never logged); none: no authentication.
  std::optional<net::SocksLogin> login{};
};

// A fresh user name and password for one wireproxy: 128 random bits each (the system's random
// source), as hexadecimal text.
net::SocksLogin fresh_socks_login();

// The SocksError text of an exchange given up because its owner stopped it.
inline constexpr std::string_view kSocksStopped = "stopped";

// A connected TCP socket with read and write time-outs. Closed when destroyed.
class TcpStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream() { close(); }

  int fd() const { return fd_; }
  // Each throws SocksError with the OS text ("Connection timed out (os error 110)" once a time-out
  // passes), or "failed to fill whole buffer" when the peer closes before the bytes have come.
  void write_all(std::string_view bytes);
  void read_exact(std::span<std::uint8_t> into);
  // Reads until the peer closes the connection or max bytes have come.
  std::string read_to_end(std::size_t max);
  // Sets both time-outs; a failure is ignored.
  void set_timeouts(std::chrono::milliseconds io);
  void close();

 private:
  int fd_ = -1;
};

// Opens a TCP connection to 127.0.0.1:port within the time-out; throws SocksError with the OS text.
TcpStream connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);
// The same, given up with SocksError(kSocksStopped) as soon as stopped() says so.
TcpStream connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout, const std::function<bool()>& stopped);

// Opens a connection to the SOCKS5 proxy on 127.0.0.1:socks_port and exchanges the greeting (and
// the login, when timeouts.login has one). Answers the stream, ready for a request. Throws SocksError as below, or what
// timeouts.check_proxy throws.
TcpStream socks5_greet(std::uint16_t socks_port, const SocksTimeouts& timeouts);

// Connects through the SOCKS5 proxy on 127.0.0.1:socks_port to host:port. Answers the stream
// positioned at the destination's first byte, its time-outs still set. Throws SocksError with:
//   the OS text                           the proxy can't be reached, or a read or write fails
//   "SOCKS handshake failed"              the greeting's answer is not 0x05 and the method asked for
//   "SOCKS login refused"                 the proxy refused the user name and password
//   "SOCKS connect failed (N)"            reply code N is not 0
//   "SOCKS reply with address type N"     an address type other than 1, 3 or 4
//   "failed to fill whole buffer"         the proxy closed before its answer was complete
//   "Host name too long for SOCKS (over 255 bytes)"   refused before anything is sent
TcpStream socks5_connect(std::uint16_t socks_port, std::string_view host, std::uint16_t port,
                         const SocksTimeouts& timeouts = {});

}  // namespace kova::tunnel
