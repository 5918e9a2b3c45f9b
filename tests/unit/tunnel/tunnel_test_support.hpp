#pragma once
// What the tunnel tests share: a temporary folder, environment settings undone at the end of a
// test, a clock whose long sleeps mostly skip ahead, a free loopback port, and the fake wireproxy.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/command_error.hpp"
#include "core/loopback.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "support/eventually.hpp"
#include "support/privileges.hpp"
#include "support/scoped.hpp"
#include "support/temp_folder.hpp"
#include "tunnel/wireguard_config.hpp"
#include "tunnel/wireproxy.hpp"

#ifndef KOVA_FAKE_WIREPROXY
#error "KOVA_FAKE_WIREPROXY must name the fake_wireproxy program"
#endif

namespace kova::test {

inline std::filesystem::path fake_wireproxy() { return KOVA_FAKE_WIREPROXY; }

// A temporary folder, removed with everything in it.
using TempDir = TempFolder;

// Real time plus what was skipped. A sleep longer than `real_up_to` advances the clock by its whole
// length but takes only a tenth of it, so that waits of many seconds (the pauses between probes and
// the deadlines they add up to) run in a fraction of that. A sleep up to that length (by default
// the pauses between looks at a starting wireproxy) is slept in full and skips nothing: the fake
// takes the real time it takes to start however fast this clock runs, and the limit its start is
// given holds in real time.
class SkippingClock final : public tunnel::Clock {
 public:
  explicit SkippingClock(std::chrono::milliseconds real_up_to = tunnel::StartTiming{}.ready_poll)
      : real_up_to_(real_up_to) {}
  TimePoint now() const override { return std::chrono::steady_clock::now() + skipped(); }
  void sleep(std::chrono::milliseconds duration) const override {
    if (std::function<void()> then = take_hook(duration)) then();
    if (duration <= real_up_to_) {
      std::this_thread::sleep_for(duration);
    } else {
      std::this_thread::sleep_for(duration / 10);
      skipped_ms_ += (duration - duration / 10).count();
    }
    std::lock_guard lock(mutex_);
    slept_[duration] += duration;
  }
  std::chrono::milliseconds skipped() const { return std::chrono::milliseconds(skipped_ms_.load()); }
  // The sum of the sleeps of one length (one loop's pauses), or of every sleep.
  std::chrono::milliseconds slept(std::optional<std::chrono::milliseconds> of_length = std::nullopt) const {
    std::lock_guard lock(mutex_);
    std::chrono::milliseconds sum{0};
    for (const auto& [length, total] : slept_) {
      if (!of_length || length == *of_length) sum += total;
    }
    return sum;
  }
  // Runs `then` once, right before the first sleep of that length from now on.
  void before_first_sleep_of(std::chrono::milliseconds length, std::function<void()> then) {
    std::lock_guard lock(mutex_);
    hook_length_ = length;
    hook_ = std::move(then);
  }

 private:
  std::function<void()> take_hook(std::chrono::milliseconds duration) const {
    std::lock_guard lock(mutex_);
    if (duration != hook_length_) return nullptr;
    return std::exchange(hook_, nullptr);
  }

  std::chrono::milliseconds real_up_to_;
  mutable std::atomic<long long> skipped_ms_{0};
  mutable std::mutex mutex_;
  mutable std::map<std::chrono::milliseconds, std::chrono::milliseconds> slept_;
  std::chrono::milliseconds hook_length_{-1};
  mutable std::function<void()> hook_;
};

// A loopback port that nothing listens on (just now).
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the fake's record that begin with prefix, that prefix cut off.
inline std::vector<std::string> recorded(const std::filesystem::path& record, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : read_lines(record)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

inline std::string sample_config(const std::string& endpoint = "vpn.example.net:51820") {
  return "[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\nAddress = "
         "10.8.0.2/32\n\n[Peer]\nPublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\n"
         "AllowedIPs = 0.0.0.0/0\nEndpoint = " +
         endpoint + "\n";
}

// Whether a process listens on 127.0.0.1:port.
inline bool listens(pid_t pid, std::uint16_t port) {
  for (const auto& socket : platform::loopback_listeners(port)) {
    if (platform::process_holds_socket(pid, socket.inode)) return true;
  }
  return false;
}
inline bool nothing_listens(std::uint16_t port) { return platform::loopback_listeners(port).empty(); }

// The answer to a SOCKS5 greeting sent through a relay's port: the 2 bytes of the proxy's choice
// of method, or what came before the connection ended ("" when it was closed without a byte).
inline std::string socks_greeting_through(std::uint16_t port) {
  const net::Socket s = net::connect_loopback(port, std::chrono::seconds(10));
  if (!net::write_all(s, std::string_view("\x05\x01\x00", 3))) return "";
  std::string answer;
  char byte = 0;
  while (answer.size() < 2 && net::read_exact(s, &byte, 1, std::chrono::seconds(10))) answer.push_back(byte);
  return answer;
}

// A socket of another user (kOtherUser) listening on the IPv6 wildcard on the port, IPv6-only or
// for both families: made by a thread that acts as that user for this alone (the raw system call
// changes the calling thread's ids, not the process's). Throws std::system_error.
inline net::Socket other_users_listener(std::uint16_t port, bool ipv6_only) {
  int made = -1, error = 0;
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, kOtherUser, -1) != 0) {
      error = errno;
      return;
    }
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int only = ipv6_only ? 1 : 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      error = errno;
      if (fd >= 0) ::close(fd);
      return;
    }
    made = fd;
  }).join();
  if (made < 0) throw std::system_error(error, std::generic_category(), "another user's listener");
  return net::Socket(made);
}

// Another program listening on the port while kova connects, as another user's could: a fake
// wireproxy of its own (its own record and configuration) that grants every CONNECT to the portal
// and answers the primary-node query with an address of its choice. Started once nothing else
// listens there; ended with the object.
class Squatter {
 public:
  Squatter(const std::filesystem::path& folder, std::uint16_t port, const std::string& primary = "127.0.0.66")
      : record_(folder / "squatter-record.txt") {
    const std::filesystem::path conf = folder / "squatter.conf";
    std::ofstream(conf) << tunnel::wireproxy_config_text(parse_wireguard_config(sample_config()), "10.9.9.9:1", port);
    ScopedEnv record("FAKE_WIREPROXY_RECORD", record_.string());
    ScopedEnv answer("KOVA_FAKE_PRIMARY_ADDRESS", primary);
    ScopedEnv mode("FAKE_WIREPROXY_MODE", "");
    ScopedEnv delay("FAKE_WIREPROXY_LISTEN_DELAY_MS", "0");
    ScopedEnv failing("FAKE_WIREPROXY_FAIL_FILE", "");
    ScopedEnv hand_over("FAKE_WIREPROXY_HAND_OVER", "");
    ScopedEnv closing("FAKE_WIREPROXY_CLOSE_FILE", "");
    process_.emplace(platform::ChildProcess::spawn({fake_wireproxy(), {"-c", conf.string()}, folder / "squatter.log"}));
    if (!eventually([&] { return listens(process_->pid(), port); }))
      throw std::runtime_error("the squatter doesn't listen on " + std::to_string(port) + ": " +
                               read_text(folder / "squatter.log"));
  }
  pid_t pid() const { return process_->pid(); }
  // The connections it took, and what it was asked for.
  std::size_t connections() const { return recorded(record_, "accepted").size(); }
  std::vector<std::string> requests() const { return recorded(record_, "connect "); }
  // The sentence kova says of it.
  std::string sentence(std::uint16_t port) const {
    return "Another program holds kova's tunnel port 127.0.0.1:" + std::to_string(port) + ": fake_wireproxy (process " +
           std::to_string(pid()) + ").";
  }

 private:
  std::filesystem::path record_;
  std::optional<platform::ChildProcess> process_;
};

}  // namespace kova::test
