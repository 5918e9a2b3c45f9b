// The single-instance probe and listener over real loopback sockets, the kernel socket table
// reader on a fixture, and the SOCKS port pick.
#include "app/instance.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback.hpp"
#include "support/privileges.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = kova::net;

// ---- the kernel's socket table ----

// As the kernel prints it on a little-endian machine: 127.0.0.1 is 0100007F. Ports: BB57 is
// 47959, 1F90 is 8080, D431 is 54321.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:BB57 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1 0 100 0 0 10 0\n"
    "   1: 0100007F:BB57 0100007F:D431 01 00000000:00000000 00:00000000 00000000  2000        0 101 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:BB57 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 102 1 0 100 0 0 10 0\n"
    "   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 103 1 0 100 0 0 10 0\n"
    "   4: 0100007F:D431 0100007F:BB57 01 00000000:00000000 00:00000000 00000000  1001        0 104 1 0 20 4 30 10 -1\n"
    "   5: 0100007F:D432 0100007F:BB57 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
    "   6: 0100007F:D433 0100007F:BB5\n"
    "   7: 0100007F:D434 0100007F:BB57 01 00000000:00000000 00:00000000 00000000  x1\n"
    "garbage line\n"
    "   8: 0100007F:D435 0100007F:BB57 01 00000000:00000000 00:00000000 00000000  1003";

TEST(TcpTable, FindsTheOwnerOfAListener) {
  using kova::tcp_table::listener_owner;

  // Not the wildcard listener, not the accepted connection on the same port: the one in LISTEN.
  EXPECT_EQ(listener_owner(kTable, 0xBB57), 1000u);
  EXPECT_EQ(listener_owner(kTable, 0x1F90), 65534u);
  EXPECT_EQ(listener_owner(kTable, 0xD431), std::nullopt);
  EXPECT_EQ(listener_owner("", 0xBB57), std::nullopt);
}

// ---- the probe ----

// A peer on a free port that sends its bytes to whoever connects, then records what it gets
// back until the other side closes.
class FakePeer {
 public:
  explicit FakePeer(std::string greeting) : listener_(net::listen_loopback(0)) {
    thread_ = std::thread([this, greeting = std::move(greeting)] {
      const net::Socket s = net::accept_connection(listener_.socket);
      net::write_all(s, greeting);
      ::shutdown(s.fd(), SHUT_WR);  // no more bytes: the probe need not wait for them
      net::set_read_timeout(s, 5s);
      char buffer[64];
      for (ssize_t n; (n = ::recv(s.fd(), buffer, sizeof buffer, 0)) > 0;) received_.append(buffer, n);
    });
  }
  ~FakePeer() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }
  std::string received() {
    thread_.join();
    return received_;
  }

 private:
  net::Listener listener_;
  std::thread thread_;
  std::string received_;
};

TEST(InstanceProbe, HandsOverOnlyAfterTheExactGreeting) {
  struct Case {
    const char* greeting;
    bool hands_over;
  };
  const std::vector<Case> cases = {
      {"kova\n", true}, {"kova\nand more", true}, {"kova\r\n", false}, {"KOVA\n", false}, {"kov", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.greeting)));
    FakePeer peer(c.greeting);
    EXPECT_EQ(kova::hand_over_to_running_instance(peer.port()), c.hands_over);
    EXPECT_EQ(peer.received(), c.hands_over ? "show\n" : "");
  }
}

TEST(InstanceProbe, NothingListeningMeansNoInstance) {
  EXPECT_FALSE(kova::hand_over_to_running_instance(net::unbound_loopback_port()));
}

TEST(InstanceProbe, GivesUpOnASilentListenerAfterTwoSeconds) {
  const net::Listener silent = net::listen_loopback(0);  // the system accepts; nobody writes
  const auto start = Clock::now();
  EXPECT_FALSE(kova::hand_over_to_running_instance(silent.port));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
}

// ---- the listener ----

// Counts the show requests; outlives the listener threads that call it.
class Shows {
 public:
  std::function<void()> callback() {
    return [state = state_] {
      const std::lock_guard hold(state->lock);
      ++state->count;
      state->changed.notify_all();
    };
  }
  // Waits until at least n shows came, or the time is up; answers the count.
  int wait_for(int n, std::chrono::milliseconds timeout) {
    std::unique_lock hold(state_->lock);
    state_->changed.wait_for(hold, timeout, [&] { return state_->count >= n; });
    return state_->count;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::uint16_t start_listener(Shows& shows) {
  auto listener = kova::bind_instance_listener(0);
  EXPECT_TRUE(listener.has_value());
  if (!listener) return 0;
  const std::uint16_t port = listener->port;
  kova::start_instance_listener(std::move(*listener), shows.callback());
  return port;
}

std::string read_greeting(const net::Socket& s, std::chrono::milliseconds deadline) {
  std::string got(5, '\0');
  return net::read_exact(s, got.data(), got.size(), deadline) ? got : "";
}

// True when the other side closed (or reset) within the deadline.
bool closed_by_peer(const net::Socket& s, std::chrono::milliseconds deadline) {
  net::set_read_timeout(s, deadline);
  char byte;
  const ssize_t n = ::recv(s.fd(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A client that asks for nothing, served to its end. The listener serves one connection at a time
// and shows before it lets a client go, so once this one is closed every show that an earlier
// client could have caused has come.
void serve_a_later_client(std::uint16_t port) {
  const net::Socket s = net::connect_loopback(port, 1s);
  ASSERT_EQ(read_greeting(s, 20s), "kova\n");
  ASSERT_TRUE(net::write_all(s, "bye\n"));
  ASSERT_TRUE(closed_by_peer(s, 20s));
}

TEST(InstanceListener, ASecondStartHandsOverAndTheFirstShows) {
  Shows shows;
  const std::uint16_t port = start_listener(shows);
  EXPECT_TRUE(kova::hand_over_to_running_instance(port));
  EXPECT_EQ(shows.wait_for(1, 20s), 1);
  EXPECT_TRUE(kova::hand_over_to_running_instance(port));
  EXPECT_EQ(shows.wait_for(2, 20s), 2);
}

TEST(InstanceListener, TheListenerPortTakenMeansNoListener) {
  const net::Listener taken = net::listen_loopback(0);
  EXPECT_FALSE(kova::bind_instance_listener(taken.port).has_value());
}

TEST(InstanceListener, AShowSentTwiceShowsOnceAndOtherWordsNever) {
  Shows shows;
  const std::uint16_t port = start_listener(shows);
  {
    const net::Socket s = net::connect_loopback(port, 1s);
    ASSERT_EQ(read_greeting(s, 20s), "kova\n");
    ASSERT_TRUE(net::write_all(s, "show\nshow\n"));
    EXPECT_TRUE(closed_by_peer(s, 20s));
  }
  for (const char* word : {"SHOW\n", "show\r", "shown"}) {
    const net::Socket s = net::connect_loopback(port, 1s);
    ASSERT_EQ(read_greeting(s, 20s), "kova\n");
    ASSERT_TRUE(net::write_all(s, word));
    EXPECT_TRUE(closed_by_peer(s, 20s)) << word;
  }
  // Every connection is served in turn, so by the time this one is answered the others are done.
  EXPECT_TRUE(kova::hand_over_to_running_instance(port));
  EXPECT_EQ(shows.wait_for(2, 20s), 2);
  serve_a_later_client(port);
  EXPECT_EQ(shows.wait_for(3, 0ms), 2);
}

TEST(InstanceListener, ASilentClientIsDroppedAfterTwoSecondsAndTheNextIsServed) {
  Shows shows;
  const std::uint16_t port = start_listener(shows);
  const auto start = Clock::now();
  const net::Socket silent = net::connect_loopback(port, 1s);
  ASSERT_EQ(read_greeting(silent, 20s), "kova\n");

  // The next client waits longer than a probe would: it is greeted once the silent one is gone.
  bool next_handed_over = false;
  Clock::duration next_took{};
  std::thread next([&] {
    const net::Socket s = net::connect_loopback(port, 1s);
    next_handed_over = read_greeting(s, 20s) == "kova\n" && net::write_all(s, "show\n");
    next_took = Clock::now() - start;
  });
  EXPECT_TRUE(closed_by_peer(silent, 20s));
  const auto silent_took = Clock::now() - start;
  next.join();

  EXPECT_GE(silent_took, 1900ms);
  EXPECT_TRUE(next_handed_over);
  EXPECT_GE(next_took, silent_took - 50ms);
  EXPECT_EQ(shows.wait_for(1, 20s), 1);
}

// ---- sockets of another user (root, or the root of a user namespace that maps that user, makes one) ----

// Runs body in a child process as another user; answers its exit code (or -1).
template <class Body>
int run_as_other_user(uid_t uid, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(15);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(InstanceOwner, AListenerOfAnotherUserIsNoInstance) {
  ASSERT_EQ(kova::test::other_user_missing(), "");
  int port_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  std::thread probe([&] {
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) == sizeof port) {
      EXPECT_FALSE(kova::hand_over_to_running_instance(port));
    }
  });
  // The child greets whoever connects and exits with the number of bytes it got back.
  const int received = run_as_other_user(kova::test::kOtherUser, [&] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(s, 4) != 0) return 91;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 92;
    const std::uint16_t port = ntohs(a.sin_port);
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) return 93;
    const int c = ::accept(s, nullptr, nullptr);
    ::send(c, "kova\n", 5, MSG_NOSIGNAL);
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[16];
    int total = 0;
    for (ssize_t n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) total += static_cast<int>(n);
    return total;
  });
  ::close(port_pipe[1]);  // a child that never wrote leaves the probe at the end of the pipe
  probe.join();
  ::close(port_pipe[0]);
  EXPECT_EQ(received, 0) << "the probe talked to another user's listener";
}

TEST(InstanceOwner, AConnectionFromAnotherUserIsDroppedUnanswered) {
  ASSERT_EQ(kova::test::other_user_missing(), "");
  Shows shows;
  const std::uint16_t port = start_listener(shows);
  // The child exits 0 when the listener closed without a word, 1 when it was greeted.
  const int outcome = run_as_other_user(kova::test::kOtherUser, [port] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 91;
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[5];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, MSG_WAITALL);
    if (n <= 0) return n == 0 || errno == ECONNRESET ? 0 : 92;
    ::send(s, "show\n", 5, MSG_NOSIGNAL);
    return 1;
  });
  EXPECT_EQ(outcome, 0);
  // The listener goes on serving its own user.
  EXPECT_TRUE(kova::hand_over_to_running_instance(port));
  EXPECT_EQ(shows.wait_for(1, 20s), 1);
  serve_a_later_client(port);
  EXPECT_EQ(shows.wait_for(2, 0ms), 1);
}

// ---- the SOCKS port ----

TEST(SocksPort, IsAPortFreeOnLoopbackAndAFailureEndsWithCode101) {
  const auto picked = kova::pick_socks_port();
  ASSERT_TRUE(picked.ok()) << picked.error;
  EXPECT_NE(picked.port, 0);
  EXPECT_EQ(picked.listener.port, picked.port);
  // kova's own listener: no other socket can listen there, and a connection is taken.
  EXPECT_THROW(net::listen_loopback(picked.port), std::system_error);
  EXPECT_NO_THROW(net::connect_loopback(picked.port, 2s));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(kova::exit_no_free_port("Too many open files (os error 24)"), testing::ExitedWithCode(101),
              "^no free port: Too many open files \\(os error 24\\)\n$");
}

}  // namespace
