// Listening sockets by the kernel's socket diagnostics (or the /proc tables), their holders from
// /proc.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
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

// ---- The kernel's socket diagnostics ----

constexpr std::uint32_t kTcpListen = 10;  // the kernel's TCP_LISTEN

[[noreturn]] void throw_diag_error(int code) {
  throw std::system_error(code, std::generic_category(), "Couldn't ask for the listening sockets");
}

// A socket the kernel described, if it takes (IPv4) connections to 127.0.0.1.
std::optional<ListeningSocket> listener_of(const inet_diag_msg& socket, std::string_view attributes) {
  bool ipv6_only = false;
  while (attributes.size() >= NLA_HDRLEN) {
    nlattr attribute{};
    std::memcpy(&attribute, attributes.data(), sizeof attribute);
    if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > attributes.size()) break;
    if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY && attribute.nla_len > NLA_HDRLEN)
      ipv6_only = attributes[NLA_HDRLEN] != 0;
    attributes.remove_prefix(std::min<std::size_t>(NLA_ALIGN(attribute.nla_len), attributes.size()));
  }
  std::array<unsigned char, 16> bytes{};
  std::memcpy(bytes.data(), socket.id.idiag_src, bytes.size());
  const bool ipv6 = socket.idiag_family == AF_INET6;
  std::uint32_t v4 = 0;
  if (ipv6) {
    static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; })) {
      if (ipv6_only) return std::nullopt;  // takes no IPv4 connection
      return ListeningSocket{socket.idiag_inode, socket.idiag_uid, false, true};
    }
    if (!std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) return std::nullopt;
    v4 = static_cast<std::uint32_t>(bytes[12]) << 24 | bytes[13] << 16 | bytes[14] << 8 | bytes[15];
  } else {
    v4 = static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  }
  if (v4 != 0x7f000001 && v4 != 0) return std::nullopt;
  return ListeningSocket{socket.idiag_inode, socket.idiag_uid, v4 != 0, ipv6};
}

// Asks the kernel for the family's TCP sockets that listen on the port (a filter in the request
// leaves the others out) and adds those that take connections to 127.0.0.1.
void ask_for_listeners(int fd, std::uint8_t family, std::uint16_t port, std::vector<ListeningSocket>& found) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
    nlattr filter;
    inet_diag_bc_op ops[2];  // "source port equals": on a match jump to the end (keep), else past it
  } message{};
  static_assert(sizeof message == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + 2 * sizeof(inet_diag_bc_op));
  const std::uint32_t sequence = family;
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kTcpListen;
  message.filter.nla_len = NLA_HDRLEN + sizeof message.ops;
  message.filter.nla_type = INET_DIAG_REQ_BYTECODE;
  message.ops[0] = {INET_DIAG_BC_S_EQ, sizeof message.ops, sizeof message.ops + 4};
  message.ops[1] = {0, 0, port};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) throw_diag_error(errno);

  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) throw_diag_error(errno);
    if (received == 0) throw_diag_error(EPROTO);
    std::string_view rest(buffer, static_cast<std::size_t>(received));
    while (rest.size() >= sizeof(nlmsghdr)) {
      nlmsghdr header{};
      std::memcpy(&header, rest.data(), sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > rest.size()) throw_diag_error(EPROTO);
      const std::string_view body = rest.substr(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
      rest.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), rest.size()));
      if (header.nlmsg_seq != sequence) continue;
      if (header.nlmsg_type == NLMSG_DONE) return;
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        std::memcpy(&error, body.data(), std::min(sizeof error, body.size()));
        throw_diag_error(error.error < 0 ? -error.error : EPROTO);
      }
      if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || body.size() < sizeof(inet_diag_msg)) continue;
      inet_diag_msg socket{};
      std::memcpy(&socket, body.data(), sizeof socket);
      if (socket.idiag_state != kTcpListen || ntohs(socket.id.idiag_sport) != port) continue;
      const std::string_view attributes = body.substr(std::min(NLMSG_ALIGN(sizeof socket), body.size()));
      if (const auto listener = listener_of(socket, attributes)) found.push_back(*listener);
    }
  }
}

// What a connection to 127.0.0.1:port finds: a listener that took it, none (refused), or no answer
// in time. Nothing is sent on it.
enum class Probe { Taken, Refused, Unknown };

Probe probe_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::Unknown;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Probe found = Probe::Unknown;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    found = Probe::Taken;
  } else if (errno == ECONNREFUSED) {
    found = Probe::Refused;
  } else if (errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    if (::poll(&wait, 1, 1000) == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      found = error == 0 ? Probe::Taken : error == ECONNREFUSED ? Probe::Refused : Probe::Unknown;
    }
  }
  ::close(fd);
  return found;
}

// One socket named by its addresses, as the kernel looks it up for a packet that comes from
// `from` to `to` (network byte order): the established socket of that connection, else the
// listener that would take it. The kernel's answer, or the error it gave (ENOENT: none).
struct OneSocket {
  int error = 0;
  inet_diag_msg socket{};
};

OneSocket ask_for_one(int fd, std::uint32_t sequence, const sockaddr_in& from, const sockaddr_in& to) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The socket's own address is the packet's destination, its peer the packet's source.
  message.request.id.idiag_sport = to.sin_port;
  message.request.id.idiag_dport = from.sin_port;
  message.request.id.idiag_src[0] = to.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = from.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return {errno};
  alignas(nlmsghdr) char buffer[1024];
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return {errno};
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) return {EPROTO};
    nlmsghdr header{};
    std::memcpy(&header, buffer, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > static_cast<std::size_t>(received)) return {EPROTO};
    if (header.nlmsg_seq != sequence) continue;  // a late answer to an earlier question
    const std::string_view body(buffer + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      std::memcpy(&error, body.data(), std::min(sizeof error, body.size()));
      return {error.error < 0 ? -error.error : EPROTO};
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || body.size() < sizeof(inet_diag_msg)) return {EPROTO};
    OneSocket found;
    std::memcpy(&found.socket, body.data(), sizeof found.socket);
    return found;
  }
}

// The /proc tables' words for an IPv4 address and port as they print them: "0100007F:9C47", and
// in tcp6 the same address mapped into IPv6.
std::string table_endpoint(const sockaddr_in& a, bool ipv6) {
  char text[48];
  const std::uint32_t raw = a.sin_addr.s_addr;  // the table prints the bytes in memory as a number
  if (ipv6) {
    const std::array<unsigned char, 4> mapped{0, 0, 0xff, 0xff};
    std::uint32_t word = 0;
    std::memcpy(&word, mapped.data(), sizeof word);
    std::snprintf(text, sizeof text, "0000000000000000%08X%08X:%04X", word, raw, ntohs(a.sin_port));
  } else {
    std::snprintf(text, sizeof text, "%08X:%04X", raw, ntohs(a.sin_port));
  }
  return text;
}

// The user of the socket whose own address is `own` and whose peer is `peer`, from the tables.
std::optional<uid_t> table_user(const sockaddr_in& own, const sockaddr_in& peer) {
  for (const bool ipv6 : {false, true}) {
    const auto table = read_whole(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) continue;
    const std::string local = table_endpoint(own, ipv6), remote = table_endpoint(peer, ipv6);
    std::string_view rest(*table);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      std::array<std::string_view, 10> words;
      std::size_t at = 0;
      for (auto& word : words) word = next_word(line, at);
      if (words[1] != local || words[2] != remote || words[3] == kListenState) continue;
      const auto uid = number<uid_t>(words[7]);
      const auto inode = number<std::uint64_t>(words[9]);
      if (!uid || !inode || *inode == 0) return std::nullopt;
      return *uid;
    }
  }
  return std::nullopt;
}

}  // namespace

SocketDiagnostics::SocketDiagnostics() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

SocketDiagnostics::~SocketDiagnostics() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uid_t> SocketDiagnostics::peer_user(int connected_socket) {
  sockaddr_in own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  if (::getsockname(connected_socket, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
      ::getpeername(connected_socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      own.sin_family != AF_INET || peer.sin_family != AF_INET)
    return std::nullopt;
  if (fd_ >= 0) {
    // The peer's socket is the one a packet from this end to the peer reaches.
    const OneSocket found = ask_for_one(fd_, ++sequence_, own, peer);
    if (found.error == 0) {
      // A socket no process holds any more (closed, or only its time-wait left) has no inode.
      if (found.socket.idiag_inode == 0) return std::nullopt;
      return found.socket.idiag_uid;
    }
    if (found.error != ENOENT && found.error != EPROTO) {
      // The diagnostics can't be asked here: the tables answer from now on.
      ::close(fd_);
      fd_ = -1;
    } else {
      return std::nullopt;
    }
  }
  return table_user(peer, own);
}

std::optional<std::uint64_t> SocketDiagnostics::loopback_listener(std::uint16_t port) {
  if (fd_ < 0) throw_diag_error(EOPNOTSUPP);
  // A packet to 127.0.0.1:port from no address and port: it matches no connection, so the answer
  // is the listener that would take it.
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const OneSocket found = ask_for_one(fd_, ++sequence_, from, to);
  if (found.error == ENOENT) return std::nullopt;
  if (found.error != 0) throw_diag_error(found.error);
  if (found.socket.idiag_state != kTcpListen) return std::nullopt;
  return found.socket.idiag_inode;
}

bool peer_is_own_user(SocketDiagnostics& diagnostics, int connected_socket) {
  const std::optional<uid_t> user = diagnostics.peer_user(connected_socket);
  return user && *user == ::geteuid();
}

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
    // The table doesn't say whether an IPv6 wildcard is IPv6-only.
    found.push_back({*inode, *uid, address == Address::Loopback, ipv6, ipv6 && address == Address::Wildcard});
  }
  return found;
}

std::vector<ListeningSocket> proc_loopback_listeners(std::uint16_t port) {
  const auto v4 = read_whole("/proc/net/tcp");
  if (!v4) throw std::system_error(errno, std::generic_category(), "Couldn't read /proc/net/tcp");
  std::vector<ListeningSocket> found = parse_loopback_listeners(*v4, false, port);
  if (const auto v6 = read_whole("/proc/net/tcp6")) {
    for (auto& socket : parse_loopback_listeners(*v6, true, port)) found.push_back(socket);
  }
  // The tables don't tell whether an IPv6 wildcard is IPv6-only. Where nothing else there takes
  // connections to 127.0.0.1, a connection there tells: one that is taken was taken by such a
  // wildcard, which then is none; one that is refused found only IPv6-only ones.
  const auto unclear = [](const ListeningSocket& socket) { return socket.maybe_ipv6_only; };
  if (std::any_of(found.begin(), found.end(), unclear) && std::all_of(found.begin(), found.end(), unclear)) {
    switch (probe_loopback(port)) {
      case Probe::Taken:
        for (auto& socket : found) socket.maybe_ipv6_only = false;
        break;
      case Probe::Refused:
        found.clear();
        break;
      case Probe::Unknown:
        break;
    }
  }
  return found;
}

std::vector<ListeningSocket> diagnosed_loopback_listeners(std::uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Couldn't ask for the listening sockets");
  std::vector<ListeningSocket> found;
  try {
    ask_for_listeners(fd, AF_INET, port, found);
    ask_for_listeners(fd, AF_INET6, port, found);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return found;
}

std::vector<ListeningSocket> loopback_listeners(std::uint16_t port) {
  try {
    return diagnosed_loopback_listeners(port);
  } catch (const std::system_error&) {
    return proc_loopback_listeners(port);
  }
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
