#pragma once
// The tests' one TCP relay between two connected sockets (the fake wireproxy's carrying of a
// tunnel connection, a test's gate in front of the portal): bytes go both ways as they come, with
// no Nagle delay (as Go's sockets, the real wireproxy's, have none); a side that ends its sending
// has the other side's writing shut down after it; done when both have ended, either fails, or
// `stop` (looked at every 100 ms) says so. The sockets stay open: the caller closes them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace kova::test {

inline void relay_bytes(int a, int b, const std::atomic<bool>* stop = nullptr) {
  const int on = 1;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::array<pollfd, 2> fds{{{a, POLLIN, 0}, {b, POLLIN, 0}}};
  std::array<char, 16384> buffer{};
  int open_sides = 2;
  while (open_sides > 0 && !(stop && stop->load())) {
    const int ready = ::poll(fds.data(), fds.size(), stop ? 100 : -1);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = fds[i].fd, to = i == 0 ? b : a;
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      bool sent = n > 0;
      for (ssize_t at = 0; sent && at < n;) {
        const ssize_t m = ::send(to, buffer.data() + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) return;  // the destination failed: nothing more goes either way
        at += m;
      }
      if (sent) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      ::shutdown(to, SHUT_WR);
      fds[i].fd = -1;
      --open_sides;
    }
  }
}

}  // namespace kova::test
