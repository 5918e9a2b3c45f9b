#pragma once
// What a test needs beyond an ordinary user's rights, and why it lacks it here. Root has it all; so
// has the root of the user namespace scripts/test.sh runs the tests in for an ordinary user,
// though only over what that namespace owns (its network, its mounts) and the ids it maps.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace kova::test {

// The other user of the tests that need one (files of another user, a program run as another
// user): nobody.
inline constexpr uid_t kOtherUser = 65534;

// Whether the calling thread has the capability in its effective set.
inline bool has_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

namespace detail {

// Whether the id has a meaning in this process's user namespace (/proc/self/uid_map or gid_map:
// "inside outside count" lines).
inline bool id_mapped(const char* map, unsigned id) {
  std::ifstream in(map);
  unsigned long inside = 0, outside = 0, count = 0;
  while (in >> inside >> outside >> count)
    if (id >= inside && id - inside < count) return true;
  return false;
}

}  // namespace detail

// What acting as kOtherUser (chown to it, setuid to it) lacks here, or empty.
inline std::string other_user_missing() {
  if (!detail::id_mapped("/proc/self/uid_map", kOtherUser) || !detail::id_mapped("/proc/self/gid_map", kOtherUser))
    return "no user " + std::to_string(kOtherUser) +
           " (nobody) in this user namespace, which maps only your own id: scripts/test.sh maps your subordinate "
           "ids besides (a range for you in /etc/subuid and /etc/subgid, and newuidmap of the uidmap package)";
  if (!has_capability(CAP_CHOWN) || !has_capability(CAP_SETUID) || !has_capability(CAP_SETGID))
    return "not root: acting as another user (" + std::to_string(kOtherUser) +
           ") takes root, or the root of a user namespace that maps that id (scripts/test.sh makes one from your "
           "subordinate ids in /etc/subuid and /etc/subgid)";
  return "";
}

// Runs fn on a thread of its own that acts as kOtherUser (the raw system call changes that
// thread's ids alone, not the process's): a socket it makes is that user's, and stays so. Answers
// what fn answers; what fn throws is thrown here, as is a std::system_error when the thread can't
// act as that user (other_user_missing() says why).
template <class Fn>
auto as_other_user(Fn fn) -> decltype(fn()) {
  std::optional<decltype(fn())> result;
  std::exception_ptr failure;
  std::thread([&] {
    try {
      if (::syscall(SYS_setresuid, -1, kOtherUser, -1) != 0)
        throw std::system_error(errno, std::generic_category(), "acting as another user");
      result.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace kova::test
