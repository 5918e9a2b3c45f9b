// The loopback relay against real sockets: bytes go both ways unchanged, also much more than a
// slow reader takes at once and after one side has ended its writing; many connections at once;
// a connection without a route, or whose far end the route's check refuses before or after the
// connect, is closed without a byte either way; a new route takes only new connections; and the
// relay's port is kept from every other socket for as long as the relay runs, whatever the route,
// also once the relay has taken the route (another user's program is played by a socket
// of this one: of the kernel's checks at bind only SO_REUSEPORT's looks at the user, and the
// relay's listener has it off). Another user's connections (a thread acting as nobody makes them)
// are closed at once, unread, and never count against the bound on kova's own connections that
// have sent nothing yet, which are closed past the bound (the oldest first) and after the time for
// their first byte; a route's connections end when its process does; and connections the relay
// closed while a child held copies of their sockets never reach it again.
#include "core/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/privileges.hpp"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

// Reads until the peer ends the stream (or 30 s pass); what came.
std::string read_to_end(const net::Socket& s) {
  std::string text;
  char buffer[65536];
  while (net::read_exact(s, buffer, 1, 30s)) {
    text.push_back(buffer[0]);
    const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// An upstream server: each connection is read to its end, the bytes are recorded, and `answer`
// of them is written back before the connection is closed. A thread per connection.
class Upstream {
 public:
  using Answer = std::function<std::string(const std::string& received)>;
  explicit Upstream(Answer answer) : listener_(net::listen_loopback(0)), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      for (;;) {
        net::Socket c;
        try {
          c = net::accept_connection(listener_.socket);
        } catch (const std::system_error&) {
          return;
        }
        if (stopping_) return;
        ++accepted_;
        std::lock_guard lock(mutex_);
        serving_.emplace_back([this, c = std::move(c)] {
          const std::string got = read_to_end(c);
          {
            std::lock_guard lock(mutex_);
            received_.push_back(got);
          }
          net::write_all(c, answer_(got));
        });
      }
    });
  }
  ~Upstream() {
    stopping_ = true;
    ::shutdown(listener_.socket.fd(), SHUT_RDWR);
    thread_.join();
    for (auto& t : serving_) t.join();
  }
  std::uint16_t port() const { return listener_.port; }
  std::size_t accepted() const { return accepted_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  net::Listener listener_;
  Answer answer_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::list<std::thread> serving_;
  std::thread thread_;
};

// Sends `text` through the relay, ends the writing side, and answers all that came back.
std::string exchange(std::uint16_t port, const std::string& text) {
  const net::Socket s = net::connect_loopback(port, 10s);
  EXPECT_TRUE(net::write_all(s, text));
  ::shutdown(s.fd(), SHUT_WR);
  return read_to_end(s);
}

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

// Whether the relay has closed the connection: its end of the stream (or a reset) comes within 10 s
// (unless the relay sent something first, which none of these tests' connections expect).
bool closed_by_relay(const net::Socket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char byte = 0;
  return ::recv(s.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// Whether the connection is still open and nothing came: no end of the stream is waiting.
bool still_open(const net::Socket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::string pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return text;
}

TEST(Relay, CarriesBothWaysUnchangedManyAtOnceAndMoreThanASlowReaderTakes) {
  // The answer is twice the request, written after the request has ended: the relay has passed
  // the client's end of writing on while the other direction stays open.
  Upstream upstream([](const std::string& got) { return got + got; });
  net::Relay relay(net::listen_loopback(0));
  relay.set_route(net::RelayRoute{upstream.port(), {}});

  const std::string big = pattern(8 * net::Relay::kBacklogLimit + 17, 'a');
  EXPECT_EQ(exchange(relay.port(), big), big + big);

  std::vector<std::thread> clients;
  std::atomic<int> right{0};
  for (int i = 0; i < 60; ++i) {
    clients.emplace_back([&, i] {
      const std::string text = pattern(1000 + static_cast<std::size_t>(i) * 997, static_cast<char>('A' + i % 20));
      if (exchange(relay.port(), text) == text + text) ++right;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(right.load(), 60);

  // A reader that takes its bytes late: the relay keeps what it can't pass on and reads no more
  // meanwhile; all arrives, in order.
  const net::Socket slow = net::connect_loopback(relay.port(), 10s);
  ASSERT_TRUE(net::write_all(slow, big));
  ::shutdown(slow.fd(), SHUT_WR);
  ASSERT_TRUE(eventually([&] { return upstream.received().size() == 62; }, 30s));
  EXPECT_EQ(read_to_end(slow), big + big);
}

// A route with a login: the relay answers the client's greeting itself and holds the far end's
// greeting and login until the client's request has come, so that the far end gets the three in
// one piece; the far end's answers to the login go no further, and a refused login ends the pair.
TEST(Relay, ALoginGoesToTheFarEndWithTheClientsRequestInOnePieceAndItsAnswersGoNoFurther) {
  const std::string request("\x05\x01\x00\x03\x04host\x01\xbb", 11);
  const std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  const struct {
    const char* name;
    std::string login_answer;
    std::string client_gets;
  } cases[] = {
      {"accepted", std::string("\x05\x02\x01\x00", 4), reply + "from the far end"},
      {"refused", std::string("\x05\x02\x01\x01", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const net::Listener far = net::listen_loopback(0);
    net::Relay relay(net::listen_loopback(0));
    net::RelayRoute route{far.port, {}};
    route.login = net::SocksLogin{"kova-user", "secret"};
    relay.set_route(std::move(route));

    const net::Socket client = net::connect_loopback(relay.port(), 10s);
    ASSERT_TRUE(net::write_all(client, std::string("\x05\x01\x00", 3)));
    char answer[2];
    ASSERT_TRUE(net::read_exact(client, answer, 2, 10s));
    EXPECT_EQ(std::string(answer, 2), std::string("\x05\x00", 2));
    // The relay connected before it answered; the far end has had nothing yet.
    const net::Socket upstream = net::accept_connection(far.socket);
    char byte = 0;
    EXPECT_EQ(::recv(upstream.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1);

    ASSERT_TRUE(net::write_all(client, request));
    pollfd ready{upstream.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    char piece[512];
    const ssize_t n = ::recv(upstream.fd(), piece, sizeof piece, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(piece, static_cast<std::size_t>(n)),
              std::string("\x05\x01\x02\x01\x09kova-user\x06secret", 21) + request);

    ASSERT_TRUE(net::write_all(upstream, c.login_answer + reply + "from the far end"));
    ::shutdown(upstream.fd(), SHUT_WR);
    EXPECT_EQ(read_to_end(client), c.client_gets);
  }
}

TEST(Relay, AConnectionWithoutARouteOrARefusedFarEndGetsNothingEitherWay) {
  Upstream upstream([](const std::string&) { return std::string("from the far end"); });
  net::Relay relay(net::listen_loopback(0));
  const struct {
    const char* name;
    bool route;
    bool before, after;    // what the check answers
    std::size_t far_ends;  // connections the upstream took
  } cases[] = {
      {"no route", false, true, true, 0},
      {"refused before the connect", true, false, true, 0},
      {"refused once connected", true, true, false, 1},
  };
  std::size_t taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;  // the check runs on a worker
    std::vector<bool> asked;
    if (c.route) {
      relay.set_route(net::RelayRoute{upstream.port(), [&, c](bool connected) {
                                        std::lock_guard lock(mutex);
                                        asked.push_back(connected);
                                        return connected ? c.after : c.before;
                                      }});
    } else {
      relay.set_route(std::nullopt);
    }
    EXPECT_EQ(exchange(relay.port(), "a SOCKS greeting"), "");
    taken += c.far_ends;
    EXPECT_TRUE(eventually([&] { return upstream.accepted() == taken; }));
    // A far end that was connected to and then refused had its connection closed unwritten.
    EXPECT_TRUE(eventually([&] { return upstream.received().size() == taken; }));
    for (const auto& got : upstream.received()) EXPECT_EQ(got, "");
    if (c.route) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(asked, c.before ? std::vector<bool>({false, true}) : std::vector<bool>({false}));
    }
  }
}

TEST(Relay, ANewRouteTakesOnlyNewConnectionsAndStopEndsEveryOne) {
  Upstream first([](const std::string& got) { return "first:" + got; });
  Upstream second([](const std::string& got) { return "second:" + got; });
  net::Relay relay(net::listen_loopback(0));
  relay.set_route(net::RelayRoute{first.port(), {}});
  const net::Socket early = net::connect_loopback(relay.port(), 10s);
  ASSERT_TRUE(eventually([&] { return first.accepted() == 1; }));
  relay.set_route(net::RelayRoute{second.port(), {}});
  EXPECT_EQ(exchange(relay.port(), "late"), "second:late");
  ASSERT_TRUE(net::write_all(early, "early"));
  ::shutdown(early.fd(), SHUT_WR);
  EXPECT_EQ(read_to_end(early), "first:early");

  // stop() ends a connection under way and the listener.
  const net::Socket open = net::connect_loopback(relay.port(), 10s);
  ASSERT_TRUE(eventually([&] { return second.accepted() == 2; }));
  relay.stop();
  EXPECT_EQ(read_to_end(open), "");
  EXPECT_THROW(net::connect_loopback(relay.port(), 2s), std::system_error);
}

TEST(Relay, ItsPortIsKeptFromEveryOtherSocketWhateverTheRoute) {
  Upstream upstream([](const std::string& got) { return got; });
  net::Relay relay(net::listen_loopback(0));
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
  for (const bool routed : {false, true, false, true}) {
    SCOPED_TRACE(routed ? "routed" : "no route");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const net::Socket end_writer(ends[1]);
    const auto ended = std::make_shared<const net::Socket>(ends[0]);
    relay.set_route(routed ? std::optional(net::RelayRoute{upstream.port(), {}, {}, ended}) : std::nullopt);
    for (int look = 0; look < 2; ++look) {
      // Right after the change, and again once the relay has taken the route (a
      // connection has gone its way), and the route's process has ended.
      for (const auto& other : others) {
        SCOPED_TRACE(other.name);
        EXPECT_FALSE(can_listen(other.family, other.address, relay.port(), other.reuse_address, other.reuse_port));
      }
      EXPECT_EQ(exchange(relay.port(), "through"), routed && look == 0 ? "through" : "");
      if (routed && look == 0) {
        const char byte = 1;
        ASSERT_EQ(::write(end_writer.fd(), &byte, 1), 1);
      }
    }
  }
}

TEST(Relay, AnotherUsersConnectionsAreClosedAtOnceUnreadAndNeverCountAgainstKovasOwn) {
  ASSERT_EQ(other_user_missing(), "");
  Upstream upstream([](const std::string& got) { return "far:" + got; });
  net::Relay relay(net::listen_loopback(0), {.silent = 4, .first_byte = std::chrono::hours(1)});
  relay.set_route(net::RelayRoute{upstream.port(), {}});
  // kova's own connections that have sent nothing yet, up to the bound.
  std::vector<net::Socket> own;
  for (int i = 0; i < 4; ++i) own.push_back(net::connect_loopback(relay.port(), 10s));
  ASSERT_TRUE(eventually([&] { return upstream.accepted() == 4; }));
  // Another user's, many more than the bound, silent or not: each closed at once, nothing read
  // or sent, none passed on.
  std::vector<net::Socket> others;
  for (int i = 0; i < 40; ++i) {
    others.push_back(as_other_user([&] { return net::connect_loopback(relay.port(), 10s); }));
    // The write may meet the connection closed already.
    if (i % 2 == 0) static_cast<void>(net::write_all(others.back(), std::string("\x05\x01\x00", 3)));
  }
  for (const auto& other : others) EXPECT_TRUE(closed_by_relay(other));
  EXPECT_EQ(upstream.accepted(), 4u);
  for (const auto& s : own) EXPECT_TRUE(still_open(s));
  // One more of kova's own silent ones: the oldest goes, unwritten.
  own.push_back(net::connect_loopback(relay.port(), 10s));
  EXPECT_TRUE(closed_by_relay(own[0]));
  for (std::size_t i = 1; i < own.size(); ++i) EXPECT_TRUE(still_open(own[i]));
  // One that has spoken no longer counts as silent: of two more the oldest silent one goes.
  ASSERT_TRUE(net::write_all(own[1], "spoken"));
  for (int i = 0; i < 2; ++i) own.push_back(net::connect_loopback(relay.port(), 10s));
  EXPECT_TRUE(closed_by_relay(own[2]));
  for (std::size_t i = 3; i < own.size(); ++i) EXPECT_TRUE(still_open(own[i]));
  // kova's own go on.
  EXPECT_EQ(exchange(relay.port(), "mine"), "far:mine");
  ::shutdown(own[1].fd(), SHUT_WR);
  EXPECT_EQ(read_to_end(own[1]), "far:spoken");
}

TEST(Relay, AConnectionThatSendsNothingIsClosedAfterTheTimeForItsFirstByte) {
  Upstream upstream([](const std::string& got) { return "far:" + got; });
  net::Relay relay(net::listen_loopback(0), {.silent = 512, .first_byte = 300ms});
  relay.set_route(net::RelayRoute{upstream.port(), {}});
  const net::Socket silent = net::connect_loopback(relay.port(), 10s);
  const net::Socket speaking = net::connect_loopback(relay.port(), 10s);
  ASSERT_TRUE(net::write_all(speaking, "at once"));
  EXPECT_TRUE(closed_by_relay(silent));
  ASSERT_TRUE(net::write_all(speaking, ", and more later"));
  ::shutdown(speaking.fd(), SHUT_WR);
  EXPECT_EQ(read_to_end(speaking), "far:at once, and more later");
}

TEST(Relay, ARoutesConnectionsEndWhenItsProcessEndsOnEveryWorker) {
  Upstream upstream([](const std::string& got) { return "far:" + got; });
  net::Relay relay(net::listen_loopback(0));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const net::Socket end_writer(ends[1]);
  // The route's check runs on the worker that carries the connection.
  std::mutex mutex;
  std::set<std::thread::id> workers;
  const auto admits = [&](bool) {
    std::lock_guard lock(mutex);
    workers.insert(std::this_thread::get_id());
    return true;
  };
  relay.set_route(net::RelayRoute{upstream.port(), admits, {}, std::make_shared<const net::Socket>(ends[0])});
  std::vector<net::Socket> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(net::connect_loopback(relay.port(), 10s));
    ASSERT_TRUE(net::write_all(open.back(), "under way"));
  }
  ASSERT_TRUE(eventually([&] { return upstream.accepted() == 8; }));
  for (const auto& s : open) EXPECT_TRUE(still_open(s));
  {
    // Up to four workers, one per processor the process may run on, take the connections in turn.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(workers.size(), std::clamp(static_cast<unsigned>(CPU_COUNT(&usable)), 1U, 4U));
  }
  const char byte = 1;
  ASSERT_EQ(::write(end_writer.fd(), &byte, 1), 1);  // the route's process has ended
  for (const auto& s : open) EXPECT_TRUE(closed_by_relay(s));
}

TEST(Relay, ConnectionsClosedWhileAChildHoldsCopiesOfTheirSocketsAreNeverNamedAgain) {
  // A child started meanwhile holds a copy of every descriptor between its fork and its exec; the
  // relay's sockets outlive the relay's closing them for that long. This child holds them until
  // the test lets it go.
  Upstream upstream([](const std::string& got) { return "far:" + got; });
  net::Relay relay(net::listen_loopback(0));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const net::Socket end_writer(ends[1]);
  relay.set_route(net::RelayRoute{upstream.port(), {}, {}, std::make_shared<const net::Socket>(ends[0])});
  std::vector<net::Socket> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(net::connect_loopback(relay.port(), 10s));
    ASSERT_TRUE(net::write_all(open.back(), "under way"));
  }
  ASSERT_TRUE(eventually([&] { return upstream.accepted() == 8; }));
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    char byte;
    while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  net::Socket let_go(hold[1]);

  const char byte = 1;
  ASSERT_EQ(::write(end_writer.fd(), &byte, 1), 1);  // the route's process has ended: its connections go
  // Each side's socket in the relay now lives on in the child alone. What comes to them (the
  // clients write, then end) is nobody's.
  relay.set_route(net::RelayRoute{upstream.port(), {}});
  EXPECT_EQ(exchange(relay.port(), "after"), "far:after");
  for (const auto& s : open) {
    EXPECT_TRUE(net::write_all(s, "more"));
    ::shutdown(s.fd(), SHUT_WR);
  }
  EXPECT_EQ(exchange(relay.port(), "still"), "far:still");

  let_go.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (const auto& s : open) EXPECT_TRUE(closed_by_relay(s));
  EXPECT_EQ(exchange(relay.port(), "last"), "far:last");
}

}  // namespace
}  // namespace kova::test
