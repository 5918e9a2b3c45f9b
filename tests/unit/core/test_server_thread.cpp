// The loopback servers' accept loop: it serves connections one after another, only kova's own
// user's (another user's are closed unread and unanswered, and hold nothing up), stops promptly
// (also in the middle of a connection), and rests instead of spinning while accepting fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/loopback.hpp"
#include "support/eventually.hpp"
#include "support/privileges.hpp"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

TEST(ServerThread, ServesConnectionsAndStopsInTheMiddleOfOne) {
  std::atomic<int> served{0};
  net::ServerThread server(net::listen_loopback(0), [&](const net::Socket& connection) {
    ++served;
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::recv(connection.fd(), &byte, 1, 0);  // waits for the client
  });
  const net::Socket first = net::connect_loopback(server.port(), 2s);
  ASSERT_TRUE(eventually([&] { return served.load() == 1; }));
  // The connection being served holds the thread in recv: stop() cuts it short.
  const auto began = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_THROW(net::connect_loopback(server.port(), 500ms), std::system_error);  // the listener is closed
}

TEST(ServerThread, ServesOnlyItsOwnUsersConnections) {
  ASSERT_EQ(other_user_missing(), "");
  std::atomic<int> served{0};
  net::ServerThread server(net::listen_loopback(0), [&](const net::Socket& connection) {
    ++served;
    char request[4] = {};
    if (net::read_exact(connection, request, sizeof request, 10s)) net::write_all(connection, "answer");
  });
  // Another user's connections, silent ones among them: closed unread and unanswered, and none
  // holds the server up (it serves one connection at a time).
  for (int i = 0; i < 10; ++i) {
    const net::Socket other = as_other_user([&] { return net::connect_loopback(server.port(), 2s); });
    if (i % 2 == 0) static_cast<void>(net::write_all(other, "ask?"));  // may meet it closed already
    char byte = 0;
    EXPECT_FALSE(net::read_exact(other, &byte, 1, 10s));
  }
  EXPECT_EQ(served.load(), 0);
  const net::Socket own = net::connect_loopback(server.port(), 2s);
  ASSERT_TRUE(net::write_all(own, "ask?"));
  char answer[6] = {};
  ASSERT_TRUE(net::read_exact(own, answer, sizeof answer, 10s));
  EXPECT_EQ(std::string(answer, 6), "answer");
  EXPECT_EQ(served.load(), 1);
}

// Out of descriptors, accept() fails at once for as long as the connection waits in the queue.
// The loop must rest between tries: its thread uses next to no processor time meanwhile.
TEST(ServerThread, AcceptFailingForWantOfDescriptorsDoesNotSpin) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    net::ServerThread server(net::listen_loopback(0), [](const net::Socket&) {});
    const std::uint16_t port = server.port();
    // Use up every descriptor this process may have.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    [[maybe_unused]] const ssize_t n = ::write(ready[1], &port, sizeof port);  // the parent connects now
    std::this_thread::sleep_for(1s);  // the window in which a spinning loop would burn a core
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto used_ms = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000L + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000L;
    };
    ::_exit(used_ms(after) - used_ms(before) < 200 ? 0 : 1);
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const net::Socket client = net::connect_loopback(port, 2s);  // queued; the child can't accept it
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the accept loop spun while accepting failed";
  ::close(ready[0]);
}

}  // namespace
}  // namespace kova::test
