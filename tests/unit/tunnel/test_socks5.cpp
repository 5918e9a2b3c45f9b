// The SOCKS5 client against a scripted proxy on loopback: the bytes it sends, and what it makes
// of every kind of answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "tunnel/socks5.hpp"
#include "unit/tunnel/tunnel_test_support.hpp"

namespace {

using kova::tunnel::socks5_connect;
using kova::tunnel::SocksError;
using kova::tunnel::SocksTimeouts;
using namespace std::chrono_literals;

// What the scripted proxy answers: the greeting's reply, then (when given) the connect reply
// after it has read the whole request. Then it waits until the client closes, unless told to
// close at once.
struct Script {
  // Sent as it is once the client's first three bytes are in, so a test can make it cut short,
  // refusing or of the wrong version.
  std::string greeting_reply{};
  // With no value the proxy sends no connect reply at all, and the client is left waiting on its
  // read until its timeout, as the silent case expects.
  std::optional<std::string> connect_reply{};
  // True closes the connection straight after the replies, so a reply cut short reaches the client
  // as end-of-file instead of a wait.
  bool close_after_reply = false;
};

// Appends exactly n bytes to into, reading at most 512 at a time; returns false as soon as recv
// reports a close or an error, keeping whatever was appended before that.
bool read_n(int fd, std::string& into, std::size_t n) {
  while (n > 0) {
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, std::min(n, sizeof buffer), 0);
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Serves exactly one client on loopback from a task started in the constructor; received() blocks
// until that task has finished the whole exchange.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, so bind takes a free port from the kernel and getsockname
    // reads back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The script is moved into the task, so the proxy keeps no copy, and the constructor returns
    // while serve still waits in accept.
    received_ = std::async(std::launch::async, [this, script = std::move(script)] { return serve(script); });
  }
  // Shutting the listener down lets a serve still blocked in accept return with nothing when no
  // client ever came; the future then finishes with the task.
  ~ScriptedProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Every byte the client sent, once the exchange is over.
  std::string received() { return received_.get(); }

 private:
  // The greeting is read as three bytes (version, one method, the method); the request head as
  // five more, whose last byte, in[7], is the name's length. For "Portal.Test" that is 11, so 13
  // further bytes are read: the name and two port bytes.
  std::string serve(const Script& script) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return {};
    std::string in;
    read_n(client, in, 3);
    ::send(client, script.greeting_reply.data(), script.greeting_reply.size(), MSG_NOSIGNAL);
    // When the head can't be read, the connect reply is never sent.
    if (script.connect_reply && read_n(client, in, 5)) {
      read_n(client, in, static_cast<unsigned char>(in[7]) + 2u);
      ::send(client, script.connect_reply->data(), script.connect_reply->size(), MSG_NOSIGNAL);
    }
    // Reading on until the client closes is what lets received() include bytes the client wrote
    // after the handshake, such as "ping".
    if (!script.close_after_reply) {
      char c;
      while (::recv(client, &c, 1, 0) > 0) in += c;
    }
    ::close(client);
    return in;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::future<std::string> received_;
};

// Each int becomes one char, so values such as 0xFF can be written as numbers.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (const int v : values) text.push_back(static_cast<char>(v));
  return text;
}

// Version 5 with method 0: no authentication.
const std::string kOk = bytes({5, 0});
// Kept short so that the case where the proxy stays silent ends in a timeout quickly.
const SocksTimeouts kShort{1000ms, 300ms};

// Each case gets a fresh proxy; an empty error means socks5_connect must return, any other text is
// the exact message its SocksError must carry.
TEST(SocksClient, AnswersOfTheProxy) {
  struct Case {
    const char* name;
    Script script;
    std::string error;  // empty: connected
  };
  // A success reply with address type 1: four address bytes, then port 0x1F90, which is 8080.
  const std::string ipv4_bound = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90});
  // Address type 3: a length byte of 9, the nine bytes of "node.test", then port 80.
  const std::string name_bound = bytes({5, 0, 0, 3, 9}) + "node.test" + bytes({0, 80});
  // Address type 4: sixteen address bytes, then port 0x0102, which is 258.
  const std::string ipv6_bound = bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({1, 2});
  // The "refused" case sends only four reply bytes and keeps the connection open, so the client
  // must report the code without reading a bound address; the "version byte" case shows a reply
  // starting with 4 is still accepted.
  const Case cases[] = {
      {"no acceptable method", {bytes({5, 0xFF})}, "SOCKS handshake failed"},
      {"version 4 greeting", {bytes({4, 0})}, "SOCKS handshake failed"},
      {"host unreachable", {kOk, bytes({5, 4, 0, 1})}, "SOCKS connect failed (4)"},
      {"refused, head only read", {kOk, bytes({5, 5, 0, 1})}, "SOCKS connect failed (5)"},
      {"address type 2", {kOk, bytes({5, 0, 0, 2, 1, 2, 3, 4})}, "SOCKS reply with address type 2"},
      {"ipv4 bound address", {kOk, ipv4_bound}, ""},
      {"domain bound address", {kOk, name_bound}, ""},
      {"ipv6 bound address", {kOk, ipv6_bound}, ""},
      {"version byte not checked", {kOk, bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}, ""},
      {"closed inside the greeting reply", {bytes({5}), std::nullopt, true}, "failed to fill whole buffer"},
      {"closed inside the bound address", {kOk, bytes({5, 0, 0, 1, 10, 0}), true}, "failed to fill whole buffer"},
      {"silent after the greeting", {kOk}, "Connection timed out (os error 110)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script);
    try {
      auto stream = socks5_connect(proxy.port(), "portal.test", 443, kShort);
      // Reached only when nothing was thrown, so it fails every case that expects an error.
      EXPECT_EQ(c.error, "");
    } catch (const SocksError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The request goes out byte for byte, and the stream answered starts at the destination's first byte.
TEST(SocksClient, SendsTheRequestAndHandsOverTheStream) {
  // Eleven bytes, matching the std::array read below, so read_exact takes exactly what follows the
  // bound address.
  const std::string after = "DESTINATION";
  struct Case {
    std::uint16_t port;
    // The port goes out big-endian: 443 is 0x01BB.
    std::string port_bytes;
    std::string bound;
  };
  const Case cases[] = {
      {443, bytes({0x01, 0xBB}), bytes({5, 0, 0, 3, 9}) + "node.test" + bytes({0, 80})},
      {80, bytes({0x00, 0x50}), bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 0})},
  };
  for (const auto& c : cases) {
    // The proxy stays open after its replies, so it records "ping" and only stops reading when the
    // stream below is gone.
    ScriptedProxy proxy({kOk, c.bound + after, false});
    {
      auto stream = socks5_connect(proxy.port(), "Portal.Test", c.port, kShort);
      std::array<std::uint8_t, 11> first{};
      stream.read_exact(first);
      EXPECT_EQ(std::string(first.begin(), first.end()), after);
      stream.write_all("ping");
    }
    // The greeting 5, 1, 0 offers one method, no authentication; then 5, 1, 0, 3 asks for a
    // connect by name with length 11, and the name keeps the caller's case.
    const std::string request = bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "Portal.Test" + c.port_bytes;
    EXPECT_EQ(proxy.received(), request + "ping");
  }
}

TEST(SocksClient, NothingListening) {
  // free_port gives a port with nothing listening on it, so the connect itself is refused.
  const std::uint16_t port = kova::test::free_port();
  try {
    socks5_connect(port, "portal.test", 443, kShort);
    FAIL() << "connected to a closed port";
  } catch (const SocksError& e) {
    EXPECT_STREQ(e.what(), "Connection refused (os error 111)");
  }
}

TEST(SocksClient, RefusesAHostNameThatDoesNotFitItsLengthByte) {
  ScriptedProxy proxy({kOk, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})});
  EXPECT_NO_THROW(socks5_connect(proxy.port(), std::string(255, 'a'), 443, kShort));
  try {
    // Nothing listens on this port, yet the expected message is the length one, not a refusal: the
    // name is checked before any connection is tried.
    socks5_connect(kova::test::free_port(), std::string(256, 'a'), 443, kShort);
    FAIL() << "a 256-byte name was sent";
  } catch (const SocksError& e) {
    EXPECT_STREQ(e.what(), "Host name too long for SOCKS (over 255 bytes)");
  }
}

}  // namespace
