// kova's start: from launching the program to the setup page's first paint, and the resident
// memory then, summed over the program and every process it started (the engine's helpers),
// against a bare Qt WebEngine program that shows one local page (bare_webengine, with the same
// setup page as a file) in the same run. Both start with a fresh home folder, in turn.
// Run it inside the test desktop, in a network namespace of its own (kova binds fixed ports):
//   unshare -n bash -c 'ip link set lo up && bash scripts/test-session.sh build/bench/bench_startup [rounds]'
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cdp.hpp"
#include "support/launch.hpp"

using namespace kova::test;
using namespace std::chrono_literals;

namespace {

// The first paint as a time on the page's clock (ms since the epoch, fractional).
const char* kFirstPaint = R"((() => new Promise(resolve => {
  const pick = () => {
    const e = performance.getEntriesByName('first-paint')[0] || performance.getEntriesByName('first-contentful-paint')[0];
    return e ? performance.timeOrigin + e.startTime : null;
  };
  if (pick() !== null) return resolve(pick());
  new PerformanceObserver(() => { if (pick() !== null) resolve(pick()); }).observe({type: 'paint', buffered: true});
}))())";

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A field of /proc/PID/status in KiB (VmRSS), or of /proc/PID/smaps_rollup (Pss); 0 when gone.
long kib(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// The process and all its descendants.
std::set<pid_t> tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid > 0) parents[pid] = parent_of(pid);
    }
    ::closedir(proc);
  }
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents)
      if (found.count(parent) && found.insert(pid).second) grew = true;
  }
  return found;
}

struct Memory {
  double rss_mib = 0;
  double pss_mib = 0;
};

Memory memory_of(pid_t root) {
  Memory m;
  for (pid_t pid : tree(root)) {
    const std::string base = "/proc/" + std::to_string(pid);
    m.rss_mib += static_cast<double>(kib(base + "/status", "VmRSS")) / 1024;
    m.pss_mib += static_cast<double>(kib(base + "/smaps_rollup", "Pss")) / 1024;
  }
  return m;
}

struct Start {
  double to_paint;
  Memory memory;
};

Start start_once(const LaunchOptions& options, const std::string& page_url) {
  LaunchedProgram program(options);
  const double launched = epoch_ms();
  program.start();
  CdpClient page = program.attach(url_contains(page_url), 60s);
  const double painted = page.evaluate(kFirstPaint, true, 60s);
  // The memory once the page has settled (its fade-in is over).
  std::this_thread::sleep_for(2s);
  const Memory memory = memory_of(program.pid());
  program.stop();
  return {painted - launched, memory};
}

void report(const char* what, const std::vector<Start>& starts, const std::vector<Start>* reference) {
  std::vector<double> paint, rss, pss;
  for (const Start& s : starts) {
    paint.push_back(s.to_paint);
    rss.push_back(s.memory.rss_mib);
    pss.push_back(s.memory.pss_mib);
  }
  if (!reference) {
    std::printf("%s: launch to first paint %.0f ms; resident memory %.0f MiB (proportional %.0f MiB)\n", what,
                median(paint), median(rss), median(pss));
    return;
  }
  std::vector<double> ref_paint, ref_rss, ref_pss;
  for (const Start& s : *reference) {
    ref_paint.push_back(s.to_paint);
    ref_rss.push_back(s.memory.rss_mib);
    ref_pss.push_back(s.memory.pss_mib);
  }
  std::printf(
      "%s: launch to first paint %.0f ms, %.2fx the reference; resident memory %.0f MiB, %.2fx "
      "(proportional %.0f MiB, %.2fx)\n",
      what, median(paint), median(paint) / median(ref_paint), median(rss), median(rss) / median(ref_rss), median(pss),
      median(pss) / median(ref_pss));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<Start> bare, kova;
  for (int i = 0; i <= rounds; ++i) {
    const Start b = start_once({.program = BARE_WEBENGINE, .args = {SETUP_PAGE}}, "setup.html");
    const Start k = start_once({.program = KOVA_PROGRAM}, "kova://localhost/setup.html");
    if (i == 0) continue;  // the first round warms the file cache up
    bare.push_back(b);
    kova.push_back(k);
  }
  std::printf("rounds: %d of each, taken in turn (medians)\n", rounds);
  report("reference: bare Qt WebEngine program", bare, nullptr);
  report("kova to the setup page", kova, &bare);
  return 0;
}
