#pragma once
// What the tunnel tests share: a temporary folder, environment settings undone at the end of a
// test, a clock whose sleeps mostly skip ahead, a free loopback port, and the fake wireproxy.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/command_error.hpp"
#include "support/scoped.hpp"
#include "support/temp_folder.hpp"
#include "tunnel/wireproxy.hpp"

#ifndef KOVA_FAKE_WIREPROXY
#error "KOVA_FAKE_WIREPROXY must name the fake_wireproxy program"
#endif

namespace kova::test {

inline std::filesystem::path fake_wireproxy() { return KOVA_FAKE_WIREPROXY; }

// A temporary folder, removed with everything in it.
using TempDir = TempFolder;

// Real time plus everything slept: a sleep advances the clock by its whole length but takes only
// a tenth of it, so that waits of many seconds run in a fraction of that.
class SkippingClock final : public tunnel::Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now() + skipped(); }
  void sleep(std::chrono::milliseconds duration) const override {
    std::this_thread::sleep_for(duration / 10);
    skipped_ms_ += (duration - duration / 10).count();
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

 private:
  mutable std::atomic<long long> skipped_ms_{0};
  mutable std::mutex mutex_;
  mutable std::map<std::chrono::milliseconds, std::chrono::milliseconds> slept_;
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

}  // namespace kova::test
