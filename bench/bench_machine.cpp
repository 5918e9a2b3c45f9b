// Machine facts, temperatures and the storage listing, each against a reference measured in the
// same run:
//   - the machine facts (temperatures from a warm cache) against reading /proc/stat and
//     /proc/meminfo whole, the least any answer needs;
//   - a temperature answer from the warm cache against one full reading (a sensors tree and a
//     fake nvidia-smi), which is what the cache spares a polling page;
//   - storage_list over 300 backups and 100 repositories against a plain std::filesystem walk of
//     the same folders that reads every HEAD;
//   - finishing a repository fetch (unpack with the safe options, checks, swap with the old copy
//     set aside, clean-up) against unpacking the same archive with a bare `tar -xzf`.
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
#include "storage/fetch.hpp"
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

  // 4. Finishing a repository fetch of a working copy of 200 small files.
  const fs::path source = dir.path() / "source";
  fs::create_directories(source / "proj" / ".git");
  for (int i = 0; i < 200; ++i) std::ofstream(source / "proj" / ("f" + std::to_string(i))) << i;
  std::ofstream(source / "proj" / ".git" / "HEAD") << "ref: refs/heads/main\n";
  const fs::path archive = dir.path() / "proj.tar.gz";
  const std::string pack = "tar -C '" + source.string() + "' -czf '" + archive.string() + "' .";
  if (std::system(pack.c_str()) != 0) return 1;
  const storage::FetchRequest request{.kind = "repo", .name = "proj", .url = "https://x/"};
  const fs::path part = storage::incoming_dir() / "proj.tar.gz.part";
  const double finishing = median_us(20, [&] {
    fs::create_directories(part.parent_path());
    fs::copy_file(archive, part, fs::copy_options::overwrite_existing);
    sink += storage::finish_storage_download(request, part).has_value() ? 0 : 1;
  });
  const fs::path plain = dir.path() / "plain";
  const double bare = median_us(20, [&] {
    fs::remove_all(plain);
    fs::create_directories(plain);
    fs::copy_file(archive, dir.path() / "copy.tar.gz", fs::copy_options::overwrite_existing);
    const std::string command = "tar -xzf '" + (dir.path() / "copy.tar.gz").string() + "' -C '" + plain.string() + "'";
    sink += std::system(command.c_str()) == 0 ? 1 : 0;
  });
  report("finishing a repository fetch (200 files)", finishing, "bare tar -xzf of the archive", bare);
  return sink == 0 ? 1 : 0;
}
