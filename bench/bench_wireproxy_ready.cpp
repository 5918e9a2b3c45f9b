// How soon a start notices that wireproxy listens: the fake wireproxy opens its SOCKS port a set
// time after its start (as the real one does, about 0.2 s), and each round measures the time from
// the moment it listened (its own record, on the same monotonic clock) to the moment the start
// answered (the look that found the port, then one probe of the portal through it). The reference,
// measured in the same run: the same starts with the looks spread out as they once were (2 ms,
// doubling up to 200 ms).
//   build/bench/bench_wireproxy_ready [rounds] [listen delay in ms]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tunnel/wireproxy.hpp"
#include "unit/tunnel/tunnel_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kConfig =
    "[Interface]\nPrivateKey = a292YSB0ZXN0IHByaXZhdGUga2V5LCAzMiBieXRlcyE=\nAddress = 10.8.0.2/32\n\n[Peer]\n"
    "PublicKey = a292YSB0ZXN0IHB1YmxpYyBrZXksIDMyIGJ5dGVzISE=\nEndpoint = 10.1.0.5:51820\n";

double monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One start; answers the time in ms from the fake's listening to the start's answer.
double one_round(const kova::tunnel::StartTiming& timing, const fs::path& folder) {
  const fs::path record = folder / "record.txt";
  fs::remove(record);
  kova::test::ScopedEnv record_env("FAKE_WIREPROXY_RECORD", record.string());
  kova::tunnel::WireproxyStart start;
  start.config_text = kConfig;
  start.socks_port = kova::test::free_port();
  start.wireproxy = KOVA_FAKE_WIREPROXY;
  start.data_folder = folder / "data";
  start.portal_domain = "portal.kova.test";
  start.timing = timing;
  auto child = kova::tunnel::start_wireproxy(start, "10.1.0.5:51820");
  const double answered = monotonic_ms();
  child.kill();
  child.wait();
  const std::string text = kova::test::read_text(record);
  const auto at = text.find("listening monotonic_ms=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "the fake recorded no listening time\n");
    std::exit(1);
  }
  return answered - std::strtod(text.c_str() + at + 23, nullptr);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string delay = argc > 2 ? argv[2] : "130";
  kova::test::TempFolder folder("kova-bench-ready");
  kova::test::ScopedEnv delay_env("FAKE_WIREPROXY_LISTEN_DELAY_MS", delay);
  kova::test::ScopedEnv domain_env("KOVA_FAKE_DOMAIN", "portal.kova.test");
  kova::tunnel::StartTiming now{};
  kova::tunnel::StartTiming before{};
  before.ready_poll = 200ms;
  std::vector<double> lags, reference;
  for (int i = 0; i < rounds; ++i) {
    reference.push_back(one_round(before, folder.path()));
    lags.push_back(one_round(now, folder.path()));
  }
  std::printf("wireproxy listening %s ms after its start, %d rounds each\n", delay.c_str(), rounds);
  std::printf("  listening to started, now:        median %.1f ms, worst %.1f ms\n", median(lags),
              *std::max_element(lags.begin(), lags.end()));
  std::printf("  listening to started, 200 ms cap: median %.1f ms, worst %.1f ms\n", median(reference),
              *std::max_element(reference.begin(), reference.end()));
  std::printf("  ratio (now / reference): %.2f\n", median(lags) / median(reference));
}
