#pragma once
// A world outside kova that a test can watch, in the network namespace the test command runs in
// (scripts/test-session.sh under `unshare -n`, which has loopback only): an Ethernet-like
// interface (one end of a veth pair; this kernel has no dummy links) with an address and the
// default route is added, and a name server of the test's own is named in /etc/resolv.conf, bound
// over the file in a mount namespace of the test process's own (support/mounts.hpp), so that the
// engine's resolver finds it whichever way it reads its configuration. The name server logs every
// question and answers A questions with kPortalAddress for the portal's names and kOtherAddress
// for the other names it knows; AAAA questions for those get no address. Every name it does not
// know is "no such name" (NXDOMAIN), as a real name server answers: the resolver then goes on to
// the next completion of a short name, as it does in the world. Both addresses are the machine's own, so
// whatever is sent to them is seen by a raw capture of every UDP datagram and TCP segment that
// arrives for them, whatever the port. The interface goes again when this ends.
//
// The network is settled when the constructor returns (and it throws when it won't settle): both
// ends of the pair are up with their carrier and have their addresses, none of them tentative. They
// make no IPv6 address, whose coming and turning permanent would otherwise change the machine's
// addresses a second or two after the links came up, while kova loads a page.
//
// The namespace itself stays the test command's: the test desktop's X server listens in it (on an
// abstract socket), and kova must reach it. Needs root of that namespace (CAP_NET_ADMIN,
// CAP_NET_RAW, CAP_SYS_ADMIN: the machine's root, or the root of the user namespace scripts/test.sh
// makes it in for an ordinary user), and refuses a namespace with any interface besides loopback:
// it is not the test command's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/mounts.hpp"
#include "support/privileges.hpp"
#include "support/session.hpp"
#include "support/temp_folder.hpp"

namespace kova::test {

class OutsideNetwork {
 public:
  static constexpr const char* kInterface = "kova-out";
  static constexpr const char* kFarEnd = "kova-far";             // the other end of the pair
  static constexpr const char* kInterfaceAddress = "10.77.0.2";  // also the name server's
  static constexpr const char* kGateway = "10.77.0.1";
  static constexpr const char* kPortalAddress = "10.77.0.9";  // what the portal's names resolve to
  static constexpr const char* kOtherAddress = "10.77.0.10";  // what every other name resolves to

  struct Question {
    std::string name;  // lower case, without the root's trailing dot
    int type = 0;      // 1 A, 28 AAAA, ...
  };
  struct Packet {
    int protocol = 0;  // IPPROTO_UDP or IPPROTO_TCP
    std::string to;    // destination address
    int port = 0;      // destination port
  };

  // is_portal_name: which names (lower case, no trailing dot) get kPortalAddress; is_known_name:
  // which others get kOtherAddress (none when not given). Construct it before anything that looks
  // names up.
  explicit OutsideNetwork(std::function<bool(const std::string&)> is_portal_name,
                          std::function<bool(const std::string&)> is_known_name = {})
      : is_portal_name_(std::move(is_portal_name)), is_known_name_(std::move(is_known_name)) {
    if (!has_capability(CAP_NET_ADMIN) || !has_capability(CAP_NET_RAW) || !has_capability(CAP_SYS_ADMIN))
      throw std::runtime_error(
          "the outside network needs root of the test command's network namespace (CAP_NET_ADMIN, CAP_NET_RAW, "
          "CAP_SYS_ADMIN): scripts/test.sh runs the tests as that, in a user namespace of their own for an "
          "ordinary user");
    const ProgramOutput links = run_program({"ip", "-o", "link", "show"});
    if (links.status != 0 || links.text.find(": lo:") == std::string::npos ||
        std::count(links.text.begin(), links.text.end(), '\n') != 1)
      throw std::runtime_error(
          "the outside network is made in the test command's own network namespace, which has loopback only "
          "(unshare -n ... scripts/test-session.sh); this one has:\n" +
          links.text);
    enter_private_mount_namespace();
    run_step({"ip", "link", "add", kInterface, "type", "veth", "peer", "name", kFarEnd});
    // Both ends make no IPv6 address: a link-local one would come as the links come up and turn
    // from tentative to permanent a second or two later, and the engine drops a page load under
    // way at each such change of the machine's addresses (ERR_NETWORK_CHANGED).
    for (const char* end : {kInterface, kFarEnd}) {
      if (!std::filesystem::exists("/proc/sys/net/ipv6")) break;  // a kernel without IPv6 makes none
      const std::string setting = std::string("/proc/sys/net/ipv6/conf/") + end + "/disable_ipv6";
      std::ofstream out(setting);
      out << "1\n";
      out.flush();
      if (!out) {
        remove_interface();
        throw std::runtime_error("cannot turn IPv6 off on " + std::string(end) + " (" + setting + ")");
      }
    }
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", std::string(kInterfaceAddress) + "/24", "dev", kInterface},
             {"ip", "addr", "add", std::string(kPortalAddress) + "/32", "dev", kInterface},
             {"ip", "addr", "add", std::string(kOtherAddress) + "/32", "dev", kInterface},
             {"ip", "link", "set", kFarEnd, "up"},
             {"ip", "link", "set", kInterface, "up"},
             {"ip", "route", "add", "default", "via", kGateway, "dev", kInterface},
         })
      run_step(step);
    // Settled before anything starts: a link still coming up or an address still changing when
    // kova starts would reach the engine as a network change while it loads the portal.
    std::string why;
    if (!eventually([&] { return (why = unsettled()).empty(); }, 30s)) {
      const std::string shown = run_program({"ip", "addr", "show"}).text;
      remove_interface();
      throw std::runtime_error("the outside network did not settle: " + why + "\n" + shown);
    }
    const auto resolv = folder_.path() / "resolv.conf";
    std::ofstream(resolv) << resolv_conf_base();
    if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      remove_interface();
      throw std::runtime_error("binding the test's resolv.conf over /etc/resolv.conf failed");
    }

    dns_ = udp_socket_on(kInterfaceAddress, 53);
    udp_capture_ = raw_socket(IPPROTO_UDP);
    tcp_capture_ = raw_socket(IPPROTO_TCP);
    thread_ = std::thread([this] { run(); });
  }
  ~OutsideNetwork() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {dns_, udp_capture_, tcp_capture_})
      if (fd >= 0) ::close(fd);
    ::umount2("/etc/resolv.conf", MNT_DETACH);
    remove_interface();
  }
  OutsideNetwork(const OutsideNetwork&) = delete;
  OutsideNetwork& operator=(const OutsideNetwork&) = delete;

  std::vector<Question> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  std::vector<Packet> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  // The portal's names (is_portal_name) among the questions: none while the portal's names stay
  // in the tunnel.
  std::vector<std::string> portal_questions() const {
    std::vector<std::string> names;
    for (const Question& q : questions())
      if (is_portal_name_(q.name)) names.push_back(q.name);
    return names;
  }
  // The test's resolv.conf with these lines after its own ("search kova.example\n", say); ""
  // takes them out again. The file is rewritten in place, so the next look-up reads it anew.
  void set_resolver_lines(const std::string& lines) const {
    std::ofstream(folder_.path() / "resolv.conf", std::ios::trunc) << resolv_conf_base() << lines;
  }
  // The lines the test's resolv.conf starts with: its name server, and a short wait for it.
  static std::string resolv_conf_base() {
    return std::string("nameserver ") + kInterfaceAddress + "\noptions timeout:1 attempts:1\n";
  }
  // What keeps the two ends of the pair from being settled, or empty when they are: each is up
  // with its carrier and has exactly its addresses (kInterface its three IPv4 ones, kFarEnd none),
  // none of them tentative or failed.
  static std::string unsettled() {
    const ProgramOutput out = run_program({"ip", "-j", "addr", "show"});
    const nlohmann::json links = nlohmann::json::parse(out.text, nullptr, false);
    if (out.status != 0 || !links.is_array()) return "ip -j addr show failed: " + out.text;
    const std::vector<std::pair<std::string, std::set<std::string>>> expected = {
        {kInterface,
         {std::string(kInterfaceAddress) + "/24", std::string(kPortalAddress) + "/32",
          std::string(kOtherAddress) + "/32"}},
        {kFarEnd, {}}};
    std::string why;
    for (const auto& [name, addresses] : expected) {
      const auto link = std::find_if(links.begin(), links.end(),
                                     [&](const nlohmann::json& l) { return l.value("ifname", "") == name; });
      if (link == links.end()) {
        why += name + " is missing; ";
        continue;
      }
      const nlohmann::json flags = link->value("flags", nlohmann::json::array());
      if (link->value("operstate", "") != "UP" || std::find(flags.begin(), flags.end(), "LOWER_UP") == flags.end())
        why += name + " is not up yet (" + link->value("operstate", "?") + " " + flags.dump() + "); ";
      std::set<std::string> seen;
      for (const nlohmann::json& a : link->value("addr_info", nlohmann::json::array())) {
        const std::string address = a.value("local", "?") + "/" + std::to_string(a.value("prefixlen", 0));
        seen.insert(address);
        for (const char* state : {"tentative", "dadfailed", "optimistic"})
          if (a.value(state, false)) why += name + "'s address " + address + " is " + state + "; ";
      }
      if (seen != addresses) {
        why += name + " has the addresses [";
        for (const std::string& a : seen) why += " " + a;
        why += " ], not [";
        for (const std::string& a : addresses) why += " " + a;
        why += " ]; ";
      }
    }
    return why;
  }

  // One datagram of the test's own, to see that the capture works.
  static void send_datagram(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const ssize_t sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    if (sent != 1) throw std::runtime_error(std::string("cannot send a datagram to ") + address);
  }

  // "name type" lines and "udp|tcp address:port" lines, for failure messages.
  std::string describe() const {
    std::string text = "questions:";
    for (const Question& q : questions()) text += " [" + q.name + " " + std::to_string(q.type) + "]";
    text += "\npackets:";
    for (const Packet& p : packets())
      text +=
          std::string(" [") + (p.protocol == IPPROTO_UDP ? "udp " : "tcp ") + p.to + ":" + std::to_string(p.port) + "]";
    return text;
  }

 private:
  // Both ends of the pair go, and the addresses and the route with them.
  static void remove_interface() { run_program({"ip", "link", "del", kInterface}); }

  // One step of the set-up; a failed one takes back what was made and throws.
  static void run_step(const std::vector<std::string>& step) {
    const ProgramOutput out = run_program(step);
    if (out.status != 0) {
      remove_interface();
      throw std::runtime_error("network step failed: ip " + step[1] + " " + step[2] + ": " + out.text);
    }
  }

  static int udp_socket_on(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error(std::string("the test's name server cannot listen on ") + address);
    return fd;
  }
  static int raw_socket(int protocol) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) throw std::runtime_error("cannot open a raw socket for the capture");
    return fd;
  }

  void run() {
    pollfd fds[3] = {{dns_, POLLIN, 0}, {udp_capture_, POLLIN, 0}, {tcp_capture_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 3, 100) <= 0) continue;
      if (fds[0].revents & POLLIN) answer_one();
      if (fds[1].revents & POLLIN) capture_one(udp_capture_, IPPROTO_UDP);
      if (fds[2].revents & POLLIN) capture_one(tcp_capture_, IPPROTO_TCP);
    }
  }

  void capture_one(int fd, int protocol) {
    unsigned char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr))) return;
    const auto* ip = reinterpret_cast<const iphdr*>(buffer);
    const std::size_t header = static_cast<std::size_t>(ip->ihl) * 4;
    if (static_cast<std::size_t>(n) < header + 4) return;
    char to[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ip->daddr, to, sizeof to);
    if (std::string(to) != kPortalAddress && std::string(to) != kOtherAddress) return;
    const int port = (buffer[header + 2] << 8) | buffer[header + 3];
    std::lock_guard lock(mutex_);
    packets_.push_back({protocol, to, port});
  }

  // One question in, one answer out; anything that isn't a plain query is dropped.
  void answer_one() {
    unsigned char query[1500];
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(dns_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 12 || (query[2] & 0x80) != 0 || ((query[4] << 8) | query[5]) != 1) return;
    std::size_t at = 12;
    std::string name;
    while (at < static_cast<std::size_t>(n) && query[at] != 0) {
      const std::size_t length = query[at];
      if (length > 63 || at + 1 + length >= static_cast<std::size_t>(n)) return;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < length; ++i)
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i])));
      at += 1 + length;
    }
    if (at + 5 > static_cast<std::size_t>(n)) return;
    const int type = (query[at + 1] << 8) | query[at + 2];
    const std::size_t question_end = at + 5;
    {
      std::lock_guard lock(mutex_);
      questions_.push_back({name, type});
    }
    const bool portal = is_portal_name_(name);
    const bool known = portal || (is_known_name_ && is_known_name_(name));
    std::vector<unsigned char> reply(query, query + question_end);
    reply[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x01));  // an answer; the question's RD
    reply[3] = known ? 0x80 : 0x83;                                   // recursion available; no error, or no such name
    reply[6] = 0;
    reply[7] = known && type == 1 ? 1 : 0;  // one answer for A
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (known && type == 1) {
      in_addr address{};
      ::inet_pton(AF_INET, portal ? kPortalAddress : kOtherAddress, &address);
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
      const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, bytes[0], bytes[1], bytes[2], bytes[3]};
      reply.insert(reply.end(), std::begin(answer), std::end(answer));
    }
    ::sendto(dns_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_size);
  }

  std::function<bool(const std::string&)> is_portal_name_;
  std::function<bool(const std::string&)> is_known_name_;
  TempFolder folder_{"kova-outside"};
  int dns_ = -1;
  int udp_capture_ = -1;
  int tcp_capture_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Question> questions_;
  std::vector<Packet> packets_;
};

}  // namespace kova::test
