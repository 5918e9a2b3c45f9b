// Another user's program on the tunnel's SOCKS port: kova names it where it may look into that
// user's processes (root), and otherwise says whose program it is and that it can't see which, as
// for an ordinary user. The other user is nobody; starting a program as nobody takes root.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "tunnel/port_check.hpp"
#include "unit/tunnel/tunnel_test_support.hpp"

namespace kova::test {
namespace {

namespace fs = std::filesystem;

// The look at the port from a thread without the capabilities that let root into another user's
// processes (an ordinary user has none of them).
tunnel::PortLook look_as_an_ordinary_user(std::uint16_t port) {
  tunnel::PortLook look;
  bool dropped = false;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (int cap : {CAP_SYS_PTRACE, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      data[cap / 32].effective &= ~(1u << (cap % 32));
    dropped = ::syscall(SYS_capset, &header, data) == 0;
    if (dropped) look = tunnel::look_at_port(port, ::getpid());
  }).join();
  if (!dropped) ADD_FAILURE() << "couldn't drop the capabilities";
  return look;
}

TEST(PortCheck, AnotherUsersProgramIsNamedOrItsUserIsSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user takes root";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::uint16_t port = free_port();
  const fs::path conf = dir.path() / "other.conf";
  std::ofstream(conf) << tunnel::wireproxy_config_text(parse_wireguard_config(sample_config()), "10.9.9.9:1", port);
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ScopedEnv no_record("FAKE_WIREPROXY_RECORD", "");
  auto other = platform::ChildProcess::spawn(
      {"/usr/bin/setpriv",
       {"--reuid=65534", "--regid=65534", "--clear-groups", fake_wireproxy().string(), "-c", conf.string()},
       dir.path() / "other.log"});
  ASSERT_TRUE(eventually([&] { return !platform::loopback_listeners(port).empty(); }))
      << read_text(dir.path() / "other.log");
  const std::string user = platform::user_name(65534).value_or("65534");
  const std::string prefix = "Another program holds kova's tunnel port 127.0.0.1:" + std::to_string(port) + ": ";

  const tunnel::PortLook as_root = tunnel::look_at_port(port, ::getpid());
  EXPECT_EQ(as_root.state, tunnel::PortState::Foreign);
  EXPECT_EQ(as_root.holder_sentence,
            prefix + "fake_wireproxy (process " + std::to_string(other.pid()) + ", user " + user + ").");

  const tunnel::PortLook as_user = look_as_an_ordinary_user(port);
  EXPECT_EQ(as_user.state, tunnel::PortState::Foreign);
  EXPECT_EQ(as_user.holder_sentence, prefix + "a program of the user " + user + ", which kova may not look into.");
  other.kill();
  other.wait();
}

}  // namespace
}  // namespace kova::test
