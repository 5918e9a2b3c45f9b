// The fake wireproxy itself: it refuses a configuration kova would never write, and relays the
// portal's name to the servers the test names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "tunnel/socks5.hpp"
#include "tunnel/wireproxy.hpp"
#include "unit/tunnel/tunnel_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kova::test::ScopedEnv;
using kova::test::TempDir;
namespace tunnel = kova::tunnel;

const std::string kGood =
    "[Interface]\nPrivateKey = k\nAddress = a\nDNS = 172.29.0.16\n\n[Peer]\nPublicKey = p\nEndpoint = 10.0.0.1:1\n"
    "AllowedIPs = 172.29.0.11/32\nPersistentKeepalive = 25\n\n[Socks5]\nBindAddress = 127.0.0.1:";

TEST(FakeWireproxy, RefusesAMalformedConfiguration) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"[Interface]\nPrivateKey = k\nAddress = a\nDNS = d\n[Peer]\nPublicKey = p\nEndpoint = e:1\n"
       "AllowedIPs = x\nPersistentKeepalive = 25\n",
       "wants one [Interface], one [Socks5] and a [Peer] or more"},
      {kGood + "1\nListenPort = 5\n", "[Socks5] has an unknown key ListenPort"},
      {"PrivateKey = k\n" + kGood + "1\n", "key before any section"},
      {"[Interface]\nPrivateKey=k\n", "not \"Key = Value\""},
      {"[Interface]\r\n", "carriage return"},
  };
  for (const auto& [config, message] : cases) {
    SCOPED_TRACE(message);
    const fs::path conf = dir.path() / "wireproxy.conf";
    std::ofstream(conf) << config;
    auto fake = kova::platform::ChildProcess::spawn(
        {kova::test::fake_wireproxy(), {"-c", conf.string()}, dir.path() / "stderr.txt"});
    EXPECT_EQ(fake.wait(), 1);
    EXPECT_NE(kova::test::read_text(dir.path() / "stderr.txt").find(message), std::string::npos)
        << kova::test::read_text(dir.path() / "stderr.txt");
  }
}

// Answers every connection with what it reads, prefixed by its own name.
class EchoServer {
 public:
  explicit EchoServer(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::array<char, 256> buffer{};
      const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      const std::string reply = name_ + ":" + std::string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string name_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(FakeWireproxy, RelaysThePortalsNameToTheTestServers) {
  TempDir dir;
  EchoServer portal("https"), primary("http");
  ScopedEnv domain("KOVA_FAKE_DOMAIN", "portal.kova.test");
  ScopedEnv to_portal("KOVA_FAKE_PORTAL", portal.address());
  ScopedEnv to_primary("KOVA_FAKE_PRIMARY", primary.address());
  tunnel::WireproxyStart start;
  start.config_text = kova::test::sample_config();
  start.socks_port = kova::test::free_port();
  start.wireproxy = kova::test::fake_wireproxy();
  start.data_folder = dir.path() / "data";
  start.portal_domain = "portal.kova.test";
  auto fake = tunnel::start_wireproxy(start, "10.0.0.1:51820");

  const auto exchange = [&](const std::string& host, std::uint16_t port) {
    auto stream = tunnel::socks5_connect(start.socks_port, host, port, {1s, 2s});
    stream.write_all("hello");
    return stream.read_to_end(1024);
  };
  EXPECT_EQ(exchange("portal.kova.test", 443), "https:hello");
  EXPECT_EQ(exchange("portal.kova.test", 80), "http:hello");
  EXPECT_THROW(exchange("elsewhere.test", 443), tunnel::SocksError);
  EXPECT_THROW(exchange("portal.kova.test", 22), tunnel::SocksError);
}

}  // namespace
