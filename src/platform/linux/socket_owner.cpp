// Listening sockets and their holders from /proc.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/linux/proc_file.hpp"

namespace kova::platform {

namespace {

constexpr std::string_view kListenState = "0A";  // TCP_LISTEN, as the tables print it

using linux_proc::next_word;
using linux_proc::number;
using linux_proc::read_whole;

enum class Address { Loopback, Wildcard, Other };

// The tables print an address as the 32-bit words of its bytes in memory, each as a hexadecimal
// number: copying the numbers back into memory gives the address's bytes.
Address classify(std::string_view hex, bool ipv6) {
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return Address::Other;
  std::array<std::uint32_t, 4> raw{};
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = number<std::uint32_t>(hex.substr(i * 8, 8), 16);
    if (!word) return Address::Other;
    raw[i] = *word;
  }
  std::array<unsigned char, 16> bytes{};
  std::memcpy(bytes.data(), raw.data(), words * 4);
  std::uint32_t v4 = 0;
  if (!ipv6) {
    v4 = static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  } else {
    static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool all_zero = std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
    if (all_zero) return Address::Wildcard;
    if (!std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) return Address::Other;
    v4 = static_cast<std::uint32_t>(bytes[12]) << 24 | bytes[13] << 16 | bytes[14] << 8 | bytes[15];
  }
  if (v4 == 0x7f000001) return Address::Loopback;
  if (v4 == 0) return Address::Wildcard;
  return Address::Other;
}

// Calls found(pid, descriptor link) for each descriptor of the process that can be read.
template <class Found>
void each_descriptor(pid_t pid, Found&& found) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  char link[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    if (found(std::string_view(link, static_cast<std::size_t>(n)))) break;
  }
  ::closedir(dir);
}

std::string socket_link(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

}  // namespace

std::vector<ListeningSocket> parse_loopback_listeners(std::string_view table, bool ipv6, std::uint16_t port) {
  std::vector<ListeningSocket> found;
  std::size_t line_start = table.find('\n');  // the first line names the columns
  while (line_start != std::string_view::npos && line_start < table.size()) {
    const std::size_t line_end = table.find('\n', line_start + 1);
    const std::string_view line = table.substr(
        line_start + 1, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start - 1);
    line_start = line_end;
    // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, timeout, inode
    std::array<std::string_view, 10> words;
    std::size_t at = 0;
    for (auto& word : words) word = next_word(line, at);
    if (words[9].empty() || words[3] != kListenState) continue;
    const std::string_view local = words[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    const auto local_port = number<std::uint16_t>(local.substr(colon + 1), 16);
    const auto uid = number<uid_t>(words[7]);
    const auto inode = number<std::uint64_t>(words[9]);
    if (!local_port || *local_port != port || !uid || !inode) continue;
    const Address address = classify(local.substr(0, colon), ipv6);
    if (address == Address::Other) continue;
    found.push_back({*inode, *uid, address == Address::Loopback, ipv6});
  }
  return found;
}

std::vector<ListeningSocket> loopback_listeners(std::uint16_t port) {
  const auto v4 = read_whole("/proc/net/tcp");
  if (!v4) throw std::system_error(errno, std::generic_category(), "Couldn't read /proc/net/tcp");
  std::vector<ListeningSocket> found = parse_loopback_listeners(*v4, false, port);
  if (const auto v6 = read_whole("/proc/net/tcp6")) {
    for (auto& socket : parse_loopback_listeners(*v6, true, port)) found.push_back(socket);
  }
  return found;
}

bool process_holds_socket(pid_t pid, std::uint64_t inode) {
  const std::string wanted = socket_link(inode);
  bool holds = false;
  each_descriptor(pid, [&](std::string_view link) { return holds = link == wanted; });
  return holds;
}

std::optional<SocketHolder> find_socket_holder(std::uint64_t inode) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  const std::string wanted = socket_link(inode);
  std::optional<SocketHolder> holder;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = number<pid_t>(entry->d_name);
    if (!pid) continue;
    bool holds = false;
    each_descriptor(*pid, [&](std::string_view link) { return holds = link == wanted; });
    if (!holds) continue;
    const std::string comm_path = "/proc/" + std::to_string(*pid) + "/comm";
    std::string name = read_whole(comm_path.c_str()).value_or("");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    holder = SocketHolder{*pid, name};
    break;
  }
  ::closedir(proc);
  return holder;
}

std::optional<std::string> user_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace kova::platform
