#include "core/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_owner.hpp"

namespace kova::net {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when it throws, so it must run straight after the failing call, before anything else
// can change errno.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // htonl and htons put the host-order kLoopback and port into the network order sockaddr_in
  // expects.
  a.sin_addr.s_addr = htonl(kLoopback);
  a.sin_port = htons(port);
  return a;
}

Socket tcp_socket() {
  // SOCK_CLOEXEC keeps the descriptor out of programs this process starts with exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("socket");
  return Socket(fd);
}

Endpoint to_endpoint(const sockaddr_in& a) { return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)}; }

// Milliseconds left until the deadline, never negative.
int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  // Clamping to 0 turns a passed deadline into a poll that returns at once, instead of a negative
  // time-out, which poll reads as waiting forever.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until end; true when one of them came.
bool wait_for(int fd, short events, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Each retry recomputes the time left, so EINTR shortens the wait instead of restarting it:
    // with 300 ms asked and an interrupt after 200 ms, the next poll gets about 100 ms.
    const int n = ::poll(&p, 1, remaining_ms(end));
    if (n > 0) return true;
    if (n == 0) return false;
    // Any other poll failure is reported as not ready, the same as a time-out.
    if (errno != EINTR) return false;
  }
}

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw_errno("fcntl");
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (::fcntl(fd, F_SETFL, wanted) < 0) throw_errno("fcntl");
}

}  // namespace

std::string os_error_text(const std::system_error& e) { return platform::os_error_text(e.code().value()); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Listener listen_loopback(std::uint16_t port) {
  Socket s = tcp_socket();
  // Lets a restarted program bind again while old connections linger in TIME_WAIT; on Linux it
  // never lets a second socket listen on a port that one already listens on.
  const int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = loopback_address(port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw_errno("bind");
  if (::listen(s.fd(), SOMAXCONN) != 0) throw_errno("listen");
  // Asks the socket for its port, because when 0 was asked for, the system picked one.
  const std::uint16_t bound = local_endpoint(s).port;
  return {std::move(s), bound};
}

Socket bind_loopback(std::uint16_t port) {
  Socket s = tcp_socket();
  int reuse = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) throw_errno("setsockopt");
  const sockaddr_in a = loopback_address(port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw_errno("bind");
  reuse = 0;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) throw_errno("setsockopt");
  return s;
}

// The bound socket is a temporary that is closed at the end of this statement, so the port is free
// again by the time it is returned.
std::uint16_t unbound_loopback_port() { return local_endpoint(bind_loopback(0)).port; }

Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  Socket s = tcp_socket();
  // Non-blocking, so connect returns EINPROGRESS at once and poll can bound the wait by the
  // deadline.
  set_blocking(s.fd(), false);
  const sockaddr_in a = loopback_address(port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) throw_errno("connect");
    if (!wait_for(s.fd(), POLLOUT, end)) throw std::system_error(ETIMEDOUT, std::generic_category(), "connect");
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) throw_errno("connect");
    // Writability only says the attempt ended; SO_ERROR holds its outcome, for example
    // ECONNREFUSED when nothing listens on the port.
    if (error != 0) throw std::system_error(error, std::generic_category(), "connect");
  }
  // The caller gets an ordinary blocking socket back.
  set_blocking(s.fd(), true);
  return s;
}

Socket accept_connection(const Socket& listener) {
  for (;;) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno != EINTR) throw_errno("accept");
  }
}

Endpoint local_endpoint(const Socket& s) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &length) != 0) throw_errno("getsockname");
  if (a.sin_family != AF_INET) throw std::system_error(EAFNOSUPPORT, std::generic_category(), "getsockname");
  return to_endpoint(a);
}

Endpoint peer_endpoint(const Socket& s) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &length) != 0) throw_errno("getpeername");
  if (a.sin_family != AF_INET) throw std::system_error(EAFNOSUPPORT, std::generic_category(), "getpeername");
  return to_endpoint(a);
}

bool set_read_timeout(const Socket& s, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool read_exact(const Socket& s, char* buffer, std::size_t size, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  std::size_t have = 0;
  while (have < size) {
    if (!wait_for(s.fd(), POLLIN, end)) return false;
    // MSG_DONTWAIT keeps recv from blocking even on a blocking socket, so a wake-up without data
    // (EAGAIN) loops back to poll under the same deadline.
    const ssize_t n = ::recv(s.fd(), buffer + have, size - have, MSG_DONTWAIT);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // The peer closed before size bytes came; the bytes already read stay in buffer, but the
      // call reports failure.
      return false;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
  }
  return true;
}

bool write_all(const Socket& s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; a partial send moves data on
    // by n and the loop sends the rest.
    const ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ServerThread::ServerThread(Listener listener, Serve serve)
    : listener_(std::move(listener.socket)), port_(listener.port), serve_(std::move(serve)) {
  int fds[2];
  // The pipe is the wake-up channel: one byte written to wake_write_ makes wake_read_ readable in
  // the polls of run and rest. Non-blocking, so that write never stalls stop().
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe2");
  wake_read_ = Socket(fds[0]);
  wake_write_ = Socket(fds[1]);
  set_blocking(listener_.fd(), false);  // a connection gone before accept() must not block it
  // The thread starts last, once every member that run reads is set up.
  thread_ = std::thread([this] { run(); });
}

ServerThread::~ServerThread() { stop(); }

void ServerThread::stop() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ lets stop() run only once, so the destructor returns here after an explicit
    // stop().
    if (stopping_) return;
    stopping_ = true;
    // Shutting the served socket down makes serve_'s blocked reads return, so the join below does
    // not wait on the peer.
    if (serving_fd_ >= 0) ::shutdown(serving_fd_, SHUT_RDWR);
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_write_.fd(), &byte, 1);
  // Joins only after the wake byte is written, since run may be blocked in poll; the listener is
  // closed only once the thread no longer uses it.
  if (thread_.joinable()) thread_.join();
  listener_.reset();
}

bool ServerThread::rest(std::chrono::milliseconds duration) {
  pollfd p{wake_read_.fd(), POLLIN, 0};
  // True when the whole duration passed without a wake byte; a wake byte or a poll error returns
  // false, which ends run.
  return ::poll(&p, 1, static_cast<int>(duration.count())) == 0;
}

void ServerThread::run() {
  platform::SocketDiagnostics diagnostics;
  for (;;) {
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {wake_read_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (!rest(kAcceptRest)) return;
      continue;
    }
    // The wake byte is checked before any pending connection, so nothing is accepted once stop()
    // has written it.
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the pending connection stays queued, so polling again at
      // once would fail the same way.
      if (!rest(kAcceptRest)) return;
      continue;
    }
    Socket connection(fd);
    // Another user's connection is closed unread: the server is its user's alone.
    if (!platform::peer_is_own_user(diagnostics, fd)) continue;
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock that stop() takes, so a connection accepted after stop() began is
      // closed unserved rather than missed by its shutdown.
      if (stopping_) return;
      serving_fd_ = fd;
    }
    try {
      // serve_ runs on this thread, and the next connection waits in the listen queue until it
      // returns.
      serve_(connection);
    } catch (...) {
      // One connection's failure is that connection's alone.
    }
    std::lock_guard lock(mutex_);
    // The lock guard is declared after connection, so it is released before connection closes the
    // descriptor. serving_fd_ is cleared first, and stop() never shuts down a number the system
    // may already have reused.
    serving_fd_ = -1;
  }
}

}  // namespace kova::net
