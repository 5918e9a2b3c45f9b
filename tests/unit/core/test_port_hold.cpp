// Holding a loopback port for a program that will listen there later: while held, no other socket
// gets the port, whatever its options (another user's program is played by a socket of this one:
// of the kernel's checks at bind only SO_REUSEPORT's looks at the user, and a held port has it
// off); a connection is refused; and the hold comes back over connections an earlier listener
// left in TIME_WAIT.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/loopback.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

// Whether a socket of the family with these options can be bound to the address and listen.
bool can_listen(int family, const char* address, std::uint16_t port, bool reuse_address, bool reuse_port) {
  const net::Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1, zero = 0;
  if (reuse_address) ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (family == AF_INET6) {
    ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(s.fd(), 1) == 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(s.fd(), 1) == 0;
}

TEST(PortHold, KeepsThePortFromEveryOtherSocketUntilReleased) {
  net::Socket bound = net::bind_loopback(0);
  const std::uint16_t port = net::local_endpoint(bound).port;
  net::PortHold hold(port);
  hold.keep(std::move(bound));
  ASSERT_TRUE(hold.held());
  const struct {
    const char* name;
    int family;
    const char* address;
    bool reuse_address, reuse_port;
  } others[] = {
      {"plain", AF_INET, "127.0.0.1", false, false},
      {"SO_REUSEADDR", AF_INET, "127.0.0.1", true, false},
      {"SO_REUSEADDR and SO_REUSEPORT", AF_INET, "127.0.0.1", true, true},
      {"the IPv4 wildcard", AF_INET, "0.0.0.0", true, false},
      {"the IPv6 wildcard, both families", AF_INET6, "::", true, false},
      {"127.0.0.1 in IPv6 form", AF_INET6, "::ffff:127.0.0.1", true, false},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    EXPECT_FALSE(can_listen(other.family, other.address, port, other.reuse_address, other.reuse_port));
  }
  try {
    net::connect_loopback(port, 2s);
    ADD_FAILURE() << "a held port took a connection";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ECONNREFUSED);
  }
  EXPECT_TRUE(hold.take());  // held already

  hold.release();
  EXPECT_FALSE(hold.held());
  {
    const net::Listener listener = net::listen_loopback(port);  // what the program it was kept for does
    EXPECT_FALSE(hold.take());
    EXPECT_FALSE(hold.held());
  }
  EXPECT_TRUE(hold.take());
  EXPECT_TRUE(hold.held());
}

// The listener closed the connection first: it lingers in TIME_WAIT on the port.
TEST(PortHold, ComesBackOverConnectionsInTimeWait) {
  std::uint16_t port = 0;
  {
    const net::Listener listener = net::listen_loopback(0);
    port = listener.port;
    const net::Socket client = net::connect_loopback(port, 2s);
    net::Socket accepted = net::accept_connection(listener.socket);
    accepted.reset();
    char byte = 0;
    EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0);  // its end of the connection has closed
  }
  net::PortHold hold(port);
  EXPECT_TRUE(hold.take());
  EXPECT_FALSE(can_listen(AF_INET, "127.0.0.1", port, true, false));
}

// The port let go for a program that ends by itself, or is killed from outside: the hold has it
// again without anyone asking (the child is not even waited for); a take() or release() of kova's
// own ends the watch, and a hold destroyed while it watches a running program lets it be.
TEST(PortHold, TakesThePortBackWhenTheWatchedProgramEnds) {
  net::Socket bound = net::bind_loopback(0);
  const std::uint16_t port = net::local_endpoint(bound).port;
  net::PortHold hold(port);
  hold.keep(std::move(bound));
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "ended by itself");
    hold.release();
    platform::ChildProcess child = platform::ChildProcess::spawn({"/bin/sleep", {killed ? "60" : "0.2"}, std::nullopt});
    hold.take_when_ended(child.pidfd());
    EXPECT_FALSE(hold.held());
    if (killed) child.kill();
    EXPECT_TRUE(eventually([&] { return hold.held(); }, 10s));
    EXPECT_FALSE(can_listen(AF_INET, "127.0.0.1", port, true, false));
    child.wait();
  }
  // Ended by release(): the program that ends afterwards leaves the port to whoever binds it next.
  platform::ChildProcess child = platform::ChildProcess::spawn({"/bin/sleep", {"60"}, std::nullopt});
  hold.release();
  hold.take_when_ended(child.pidfd());
  hold.release();
  child.kill();
  child.wait();
  EXPECT_TRUE(can_listen(AF_INET, "127.0.0.1", port, true, false));
  EXPECT_FALSE(hold.held());
  {
    net::PortHold other(port);
    platform::ChildProcess running = platform::ChildProcess::spawn({"/bin/sleep", {"60"}, std::nullopt});
    other.take_when_ended(running.pidfd());
  }
}

}  // namespace
}  // namespace kova::test
