// Machine facts, temperatures and the storage listing, each against a reference measured in the
// same run:
//   - the machine facts (temperatures from a warm cache) against reading /proc/stat and
//     /proc/meminfo whole, the least any answer needs;
//   - a temperature answer from the warm cache against one full reading (a sensors tree and a
//     fake nvidia-smi), which is what the cache spares a polling page;
//   - storage_list over 300 backups and 100 repositories against a plain std::filesystem walk of
//     the same folders that reads every HEAD.
// Run: build/bench/bench_machine
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "fm/machine.hpp"
#include "fm/temperatures.hpp"
#include "storage/storage.hpp"
#include "support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace kova;

namespace {

// The median of `rounds` timings of f, in microseconds.
double median_us(int rounds, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void report(const char* what, double measured, const char* reference_name, double reference) {
  std::printf("%-34s %10.1f us   %-34s %10.1f us   ratio %.4f\n", what, measured, reference_name, reference,
              measured / reference);
}

}  // namespace

int main() {
  test::TempFolder dir("kova-bench-machine");

  // 1. Machine facts with a warm temperature cache.
  fm::MachineSources sources = fm::system_machine_sources();
  fm::CpuSampler sampler;
  (void)fm::machine_temps_cached();
  std::size_t sink = 0;
  const double facts = median_us(500, [&] { sink += fm::machine_info(sources, sampler).size(); });
  const double proc = median_us(500, [&] { sink += slurp("/proc/stat").size() + slurp("/proc/meminfo").size(); });
  report("fm_machine (warm temperatures)", facts, "read /proc/stat + /proc/meminfo", proc);

  // 2. The temperature cache against a full reading.
  fm::TempSources temps;
  temps.cpu_temp_file = dir.path() / "none";
  temps.sys_root = dir.path() / "sys";
  write_file(temps.sys_root / "class" / "hwmon" / "hwmon0" / "name", "coretemp\n");
  write_file(temps.sys_root / "class" / "hwmon" / "hwmon0" / "temp1_label", "Package id 0\n");
  write_file(temps.sys_root / "class" / "hwmon" / "hwmon0" / "temp1_input", "52000\n");
  const fs::path smi = dir.path() / "nvidia-smi";
  write_file(smi, "#!/bin/sh\necho '47, Bench GPU'\n");
  fs::permissions(smi, fs::perms::owner_all);
  temps.nvidia_smi = {smi.string()};
  fm::TempsCache cache([&] { return fm::read_machine_temps(temps); });
  (void)cache.get();
  const double cached = median_us(2000, [&] { sink += cache.get().size(); });
  const double full = median_us(50, [&] { sink += fm::read_machine_temps(temps).size(); });
  report("machine_temps from the cache", cached, "one full reading", full);

  // 3. The storage listing.
  const fs::path home = dir.path() / "home";
  for (int i = 0; i < 300; ++i) write_file(home / "storage" / "backups" / ("backup-" + std::to_string(i)), "data");
  for (int i = 0; i < 100; ++i) {
    const fs::path git = home / "storage" / "repos" / ("repo-" + std::to_string(i)) / ".git";
    write_file(git / "HEAD", "ref: refs/heads/main\n");
    write_file(git / "refs" / "heads" / "main", "0123456789abcdef0123456789abcdef01234567\n");
  }
  ::setenv("HOME", home.c_str(), 1);
  const double listing = median_us(100, [&] { sink += storage::storage_list().at("repos").size(); });
  const double walk = median_us(100, [&] {
    for (const auto& e : fs::directory_iterator(home / "storage" / "backups")) sink += e.is_regular_file();
    for (const auto& e : fs::directory_iterator(home / "storage" / "repos"))
      sink += slurp(e.path() / ".git" / "HEAD").size() + slurp(e.path() / ".git" / "refs" / "heads" / "main").size();
  });
  report("storage_list (300 backups, 100 repos)", listing, "std::filesystem walk + HEAD reads", walk);
  return sink == 0 ? 1 : 0;
}
