// The outside network's own test (support/outside_network.hpp), in the test command's network
// namespace: when it is made, the world is settled. A page load under way in the engine is
// dropped at any change of the machine's links or addresses, so nothing may still be coming.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/outside_network.hpp"
#include "support/session.hpp"

namespace kova::test {
namespace {

using nlohmann::json;

// Every change of a link or an address in this network namespace that the kernel announces from
// the moment this is made, as netlink tells it ("new address (family 10) on kova-out").
class NetworkChanges {
 public:
  NetworkChanges() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    sockaddr_nl at{};
    at.nl_family = AF_NETLINK;
    at.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("cannot listen to the kernel's network changes");
  }
  ~NetworkChanges() { ::close(fd_); }
  NetworkChanges(const NetworkChanges&) = delete;
  NetworkChanges& operator=(const NetworkChanges&) = delete;

  // What is announced until `window` has passed.
  std::vector<std::string> during(std::chrono::milliseconds window) const {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + window;
    for (auto left = window; left.count() > 0;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(nlmsghdr) char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      int size = static_cast<int>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(m, size); m = NLMSG_NEXT(m, size)) {
        if (m->nlmsg_type == RTM_NEWADDR || m->nlmsg_type == RTM_DELADDR) {
          const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
          seen.push_back(std::string(m->nlmsg_type == RTM_NEWADDR ? "new" : "removed") + " address (family " +
                         std::to_string(a->ifa_family) + ", flags " + std::to_string(a->ifa_flags) + ") on " +
                         name_of(a->ifa_index));
        } else if (m->nlmsg_type == RTM_NEWLINK || m->nlmsg_type == RTM_DELLINK) {
          const auto* l = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
          seen.push_back(std::string(m->nlmsg_type == RTM_NEWLINK ? "changed" : "removed") + " link " +
                         name_of(static_cast<unsigned>(l->ifi_index)) + " (flags " + std::to_string(l->ifi_flags) +
                         ")");
        }
      }
    }
    return seen;
  }

 private:
  static std::string name_of(unsigned index) {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(index, name) ? name : "interface " + std::to_string(index);
  }
  int fd_;
};

// Made, the network's two interfaces are up with none of their addresses tentative, and no change
// of a link or an address follows. An engine started now loads its first page undisturbed.
TEST(OutsideNetwork, IsSettledWhenMade) {
  OutsideNetwork network([](const std::string&) { return false; });
  const NetworkChanges changes;
  const ProgramOutput shown = run_program({"ip", "-j", "addr", "show"});
  ASSERT_EQ(shown.status, 0) << shown.text;
  int found = 0;
  for (const json& link : json::parse(shown.text)) {
    const std::string name = link.value("ifname", "");
    if (name != OutsideNetwork::kInterface && name != OutsideNetwork::kFarEnd) continue;
    ++found;
    EXPECT_EQ(link.value("operstate", ""), "UP") << link;
    for (const json& address : link.value("addr_info", json::array()))
      EXPECT_FALSE(address.value("tentative", false)) << name << " has a tentative address: " << address;
  }
  EXPECT_EQ(found, 2) << shown.text;
  // Nothing comes later either: in the old world an IPv6 address came at once, turned permanent
  // about a second later, and the links' state was still catching up; a few seconds show it.
  EXPECT_EQ(changes.during(std::chrono::seconds(4)), std::vector<std::string>{});
}

// The name server gives the portal's names and the names it knows their addresses, and says "no
// such name" for the rest, as a real one does: the resolver then goes on to the next completion of
// a short name (here the search domain's, then the name as it is). It hears every question.
TEST(OutsideNetwork, AnswersItsNamesAndNoSuchNameForTheRest) {
  OutsideNetwork network([](const std::string& name) { return name == "portal.example"; },
                         [](const std::string& name) { return name == "known.example"; });
  network.set_resolver_lines("search example\n");
  const ProgramOutput portal = run_program({"getent", "ahostsv4", "portal"});
  EXPECT_EQ(portal.status, 0) << portal.text;
  EXPECT_EQ(portal.text.rfind(std::string(OutsideNetwork::kPortalAddress) + " ", 0), 0u) << portal.text;
  const ProgramOutput known = run_program({"getent", "ahostsv4", "known.example"});
  EXPECT_EQ(known.text.rfind(std::string(OutsideNetwork::kOtherAddress) + " ", 0), 0u) << known.text;
  const ProgramOutput unknown = run_program({"getent", "ahostsv4", "unknown"});
  EXPECT_EQ(unknown.status, 2) << unknown.text;  // getent: not found
  std::vector<std::string> asked;
  for (const OutsideNetwork::Question& q : network.questions())
    if (q.type == 1) asked.push_back(q.name);
  EXPECT_EQ(asked, (std::vector<std::string>{"portal.example", "known.example", "unknown.example", "unknown"}))
      << network.describe();
}

}  // namespace
}  // namespace kova::test
