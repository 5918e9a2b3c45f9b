// Listening sockets and their holders as /proc shows them: the tables' text, and the sockets of
// this process and of a child.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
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
  // The IPv6 wildcard and ::ffff:127.0.0.1; not ::1, which no IPv4 connection reaches.
  EXPECT_EQ(kova::platform::parse_loopback_listeners(kTable6, true, 0x9C47),
            (std::vector<ListeningSocket>{{777, 1002, false, true}, {888, 1003, true, true}}));
  EXPECT_TRUE(kova::platform::parse_loopback_listeners(kTable, false, 1).empty());
  EXPECT_TRUE(kova::platform::parse_loopback_listeners("", false, 0x9C47).empty());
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
