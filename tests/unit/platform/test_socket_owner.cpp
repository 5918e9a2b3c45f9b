// Listening sockets and their holders: the /proc tables' text, the kernel's socket diagnostics for
// sockets of every kind that may share a port with kova's tunnel, and the sockets of this process
// and of a child.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/loopback.hpp"
#include "platform/socket_owner.hpp"

namespace {

using kova::platform::ListeningSocket;

// /proc/net/tcp and tcp6 as a little-endian machine prints them.
const std::string kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:9C47 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 00000000:9C47 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 222 1 0 100 0 0 10 0\n"
    "   2: 0200007F:9C47 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 100 0 0 10 0\n"
    "   3: 0100007F:9C48 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n"
    "   4: 0100007F:9C47 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 555 1 0 20 4 30 10 -1\n"
    "   5: 0100007F:9C47 00000000:0000 0A 00000000:00000000 00:00000000 00000000  bad         0 666 1 0 100 0 0 10 0\n";
const std::string kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:9C47 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1002        0 777 1 0 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:9C47 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1003        0 888 1 0 100 0 0 10 0\n"
    "   2: 00000000000000000000000001000000:9C47 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1004        0 999 1 0 100 0 0 10 0\n";

TEST(SocketOwner, ListenersThatTakeConnectionsToTheLoopbackAddress) {
  if (::htonl(1) == 1) GTEST_FAIL() << "the tables above are written as a little-endian machine prints them";
  // 127.0.0.1 and the IPv4 wildcard; not 127.0.0.2, another port, a connection, a row that can't be read.
  EXPECT_EQ(kova::platform::parse_loopback_listeners(kTable, false, 0x9C47),
            (std::vector<ListeningSocket>{{111, 1000, true, false}, {222, 1001, false, false}}));
  // The IPv6 wildcard (maybe IPv6-only: the table doesn't say) and ::ffff:127.0.0.1; not ::1,
  // which no IPv4 connection reaches.
  EXPECT_EQ(kova::platform::parse_loopback_listeners(kTable6, true, 0x9C47),
            (std::vector<ListeningSocket>{{777, 1002, false, true, true}, {888, 1003, true, true, false}}));
  EXPECT_TRUE(kova::platform::parse_loopback_listeners(kTable, false, 1).empty());
  EXPECT_TRUE(kova::platform::parse_loopback_listeners("", false, 0x9C47).empty());
}

// A socket of the family bound to the address on a port the system picks, listening unless told
// otherwise; IPV6_V6ONLY as asked.
struct TestSocket {
  TestSocket(int family, const char* address, bool ipv6_only = false, bool listening = true)
      : socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      const int only = ipv6_only ? 1 : 0;
      ::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &a->sin_addr);
      length = sizeof *a;
    }
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        (listening && ::listen(socket.fd(), 1) != 0))
      throw std::system_error(errno, std::generic_category(), std::string("binding ") + address);
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    struct stat st {};
    ::fstat(socket.fd(), &st);
    inode = st.st_ino;
  }
  kova::net::Socket socket;
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
};

// The kernel's diagnostics list what takes connections to 127.0.0.1 on the port, with the user
// and inode, and tell an IPv6-only wildcard (which takes none) from one that takes both families;
// so does the /proc tables' path.
TEST(SocketOwner, TheKernelsDiagnosticsListWhatTakesConnectionsToTheLoopbackAddress) {
  const uid_t me = ::geteuid();
  const struct {
    const char* name;
    int family;
    const char* address;
    bool ipv6_only, listening;
    std::optional<ListeningSocket> listed;  // inode filled in below
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1", false, true, ListeningSocket{0, me, true, false}},
      {"the IPv4 wildcard", AF_INET, "0.0.0.0", false, true, ListeningSocket{0, me, false, false}},
      {"the IPv6 wildcard for both families", AF_INET6, "::", false, true, ListeningSocket{0, me, false, true}},
      {"127.0.0.1 in IPv6 form", AF_INET6, "::ffff:127.0.0.1", false, true, ListeningSocket{0, me, true, true}},
      {"the IPv6 wildcard, IPv6 only", AF_INET6, "::", true, true, std::nullopt},
      {"::1", AF_INET6, "::1", false, true, std::nullopt},
      {"127.0.0.2", AF_INET, "127.0.0.2", false, true, std::nullopt},
      {"127.0.0.1, bound but not listening", AF_INET, "127.0.0.1", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestSocket socket(c.family, c.address, c.ipv6_only, c.listening);
    std::vector<ListeningSocket> expected;
    if (c.listed) {
      expected.push_back(*c.listed);
      expected.back().inode = socket.inode;
    }
    EXPECT_EQ(kova::platform::diagnosed_loopback_listeners(socket.port), expected);
    EXPECT_EQ(kova::platform::loopback_listeners(socket.port), expected);
    // The /proc tables, where the diagnostics can't be asked, come to the same.
    EXPECT_EQ(kova::platform::proc_loopback_listeners(socket.port), expected);
  }
}

TEST(SocketOwner, ThisProcessHoldsItsListener) {
  const kova::net::Listener listener = kova::net::listen_loopback(0);
  const auto found = kova::platform::loopback_listeners(listener.port);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].loopback);
  EXPECT_EQ(found[0].uid, ::geteuid());
  EXPECT_TRUE(kova::platform::process_holds_socket(::getpid(), found[0].inode));
  EXPECT_FALSE(kova::platform::process_holds_socket(::getppid(), found[0].inode));
  const auto holder = kova::platform::find_socket_holder(found[0].inode);
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_FALSE(holder->name.empty());
  // A port held for later is bound but listens not.
  const kova::net::Socket held = kova::net::bind_loopback(0);
  EXPECT_TRUE(kova::platform::loopback_listeners(kova::net::local_endpoint(held).port).empty());
}

}  // namespace
