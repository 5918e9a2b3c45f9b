#pragma once
// Running a check as an ordinary user would: on a thread of its own whose effective capabilities
// lack CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so file modes count even when the tests run as
// root (as they do in CI). Capabilities belong to a thread on Linux, so the rest of the test
// process keeps its own.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kova::test {

// Drops the two capabilities from the calling thread's effective set; false when that fails.
inline bool drop_dac_override_on_this_thread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs f() on a thread without the DAC override capabilities and answers its result.
template <class F>
auto without_dac_override(F f) -> decltype(f()) {
  decltype(f()) result{};
  bool dropped = false;
  std::thread([&] {
    dropped = drop_dac_override_on_this_thread();
    if (dropped) result = f();
  }).join();
  if (!dropped) throw std::runtime_error("couldn't drop the DAC override capabilities");
  return result;
}

}  // namespace kova::test
