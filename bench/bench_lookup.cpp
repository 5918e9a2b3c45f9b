// The cost kova's own getaddrinfo adds to each of the engine's name lookups (the portal-name policy:
// the resolver's files, /etc/resolv.conf, /etc/hosts and the host aliases file, looked at (a stat
// each) and read again when they have changed, and the completions compared with the portal's
// names), against a reference measured in the same run: the C library's getaddrinfo of
// "localhost", which /etc/hosts answers without a question leaving the machine, the cheapest lookup
// of a name there is. A name looked up by the name server costs far more (a round trip).
// Run: build/bench/bench_lookup
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/portal_names.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The median time of one call, over 15 rounds of `calls` calls.
double median_ns(int calls, const std::function<void()>& call) {
  std::vector<double> rounds;
  for (int round = 0; round < 15; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) call();
    rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
  int kept = 0;
  const double policy = median_ns(20000, [&] { kept += kova::engine_lookup_name("www.example.org") ? 1 : 0; });
  const double refused = median_ns(20000, [&] { kept += kova::engine_lookup_name("a1.portal") ? 1 : 0; });
  const double reference = median_ns(2000, [] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", "443", &hints, &found) == 0) ::freeaddrinfo(found);
  });
  std::printf("portal-name policy per lookup: %.0f ns (another name), %.0f ns (a short name)\n", policy, refused);
  std::printf("getaddrinfo of localhost from /etc/hosts: %.0f ns\n", reference);
  std::printf("ratio policy / reference: %.3f (%d)\n", policy / reference, kept > 0 ? 1 : 0);
}
