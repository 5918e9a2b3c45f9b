// Machine facts: the /proc parsers, the mount table's local disks, the processor load from one
// sample to the next, and the whole answer on a fixture /proc tree with a recording disk probe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "core/command_error.hpp"
#include "fm/machine.hpp"
#include "support/temp_folder.hpp"
#include "support/without_dac.hpp"

namespace kova::fm {
namespace {

namespace fs = std::filesystem;
using kova::test::TempFolder;

// Creates the parent folders first, so deep fixture paths such as self/mountinfo can be written;
// the stream truncates, so writing stat again between calls replaces the earlier sample outright.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds a /proc/stat text with user, idle and iowait in the first, fourth and fifth counters of
// the summary line and zeros elsewhere, plus `cpus` per-processor lines; stat_text(100, 800, 100)
// gives a total of 1000 ticks with 900 idle, since iowait counts as idle.
std::string stat_text(std::uint64_t user, std::uint64_t idle, std::uint64_t iowait, int cpus = 2) {
  std::string text =
      "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " " + std::to_string(iowait) + " 0 0 0 0 0\n";
  for (int i = 0; i < cpus; ++i) text += "cpu" + std::to_string(i) + " 1 0 0 1 0 0 0 0 0 0\n";
  return text + "intr 1 2 3\nctxt 99\n";
}

TEST(MachineFacts, ProcStatCountsIowaitAsIdle) {
  const std::optional<CpuTimes> t =
      parse_proc_stat("cpu  100 20 30 400 50 6 7 8 90 10\ncpu0 1 2 3 4 5 6 7 8 9 10\ncpu1 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(t);
  // Idle is the idle field plus iowait: 400 + 50 = 450.
  EXPECT_EQ(t->idle, 450u);
  EXPECT_EQ(t->total, 100u + 20 + 30 + 400 + 50 + 6 + 7 + 8);  // guest time is inside user already
  // Only the cpuN lines are counted, not their numbers: cpu0, cpu1 and cpu7 give 3, and the
  // summary "cpu" line is not one of them.
  EXPECT_EQ(count_processors("cpu  1 2 3 4\ncpu0 1 2 3 4\ncpu1 1 2 3 4\ncpu7 1 2 3 4\nintr 5\n"), 3u);
  EXPECT_FALSE(parse_proc_stat("intr 1\n"));
  // One field that is not a number rejects the whole line.
  EXPECT_FALSE(parse_proc_stat("cpu  1 x 3 4 5\n"));
  // An older kernel's four counters.
  ASSERT_TRUE(parse_proc_stat("cpu 10 0 10 80\n"));
  // With only four counters the total is 10 + 0 + 10 + 80.
  EXPECT_EQ(parse_proc_stat("cpu 10 0 10 80\n")->total, 100u);
}

TEST(MachineFacts, MeminfoTakesMemAvailable) {
  const std::optional<MemoryFigures> m =
      parse_meminfo("MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    9000000 kB\n");
  ASSERT_TRUE(m);
  // The kB figures come back in bytes, multiplied by 1024.
  EXPECT_EQ(m->total, 16000000ull * 1024);
  EXPECT_EQ(m->available, 9000000ull * 1024);
  EXPECT_FALSE(parse_meminfo("MemTotal: 100 kB\nMemFree: 50 kB\n"));  // no MemAvailable
}

// Fixture mount table in mountinfo form; "\040" is the escaped space, the /srv/data entry binds a
// subfolder of /dev/sda2, and the second /boot mount lies over the first.
constexpr const char* kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw - proc proc rw\n"
    "24 22 0:5 / /dev rw shared:2 - devtmpfs udev rw\n"
    "25 22 8:2 / /home rw shared:3 - ext4 /dev/sda2 rw\n"
    "26 22 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
    "27 22 8:17 / /mnt/net\\040disk rw - cifs //server/x rw\n"
    "28 22 8:3 / /media/My\\040Card rw - vfat /dev/sdc1 rw\n"
    "29 22 8:2 /user/data /srv/data rw - ext4 /dev/sda2 rw\n"
    "30 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
    "31 22 8:4 / /boot rw - ext4 /dev/sda4 rw\n"
    "32 31 8:5 / /boot rw - vfat /dev/sda5 rw\n";

TEST(MachineFacts, LocalDisksOfTheMountTable) {
  const std::vector<platform::MountPoint> mounts = platform::parse_mount_table(kMountinfo);
  // The parser already drops /proc and /dev, which is why /home sits at index 1; network mounts
  // stay in, flagged, and escapes are decoded.
  ASSERT_GE(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].path, "/home");
  EXPECT_EQ(mounts[2].fs_type, "nfs4");
  EXPECT_TRUE(mounts[2].network);
  EXPECT_EQ(mounts[3].path, "/mnt/net disk");
  std::vector<std::string> paths;
  // local_disks drops the network entries the parser kept.
  for (const platform::MountPoint& m : local_disks(kMountinfo)) paths.push_back(m.path);
  // Pseudo file systems, network ones, a bind of a part of a disk and a hidden mount are out.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/home", "/media/My Card", "/boot"}));
  EXPECT_TRUE(platform::is_network_fs_type("cifs"));
  EXPECT_TRUE(platform::is_network_fs_type("fuse.sshfs"));
  EXPECT_FALSE(platform::is_network_fs_type("ext4"));
}

TEST(MachineFacts, PercentRoundsToOneDecimal) {
  // percent_of takes a fraction and gives a percent rounded to a tenth.
  EXPECT_EQ(percent_of(0.5), 50.0);
  EXPECT_EQ(percent_of(0.0625), 6.3);  // 62.5 tenths: the half goes up
  EXPECT_EQ(percent_of(0.12344), 12.3);
  EXPECT_EQ(percent_of(1.0 / 3.0), 33.3);
  EXPECT_EQ(percent_of(std::nan("")), std::nullopt);
  EXPECT_EQ(percent_of(INFINITY), std::nullopt);
}

// A sampler keeps the previous counters, and the load is 100 × (1 − idle delta / total delta).
TEST(MachineFacts, CpuLoadComesFromThePreviousSample) {
  CpuSampler sampler;
  EXPECT_EQ(sampler.sample({800, 1000}), std::nullopt);  // the first sample of a run
  // 800 to 850 idle of 1000 to 1100 total: 50 of 100 ticks idle, so 50 %.
  EXPECT_EQ(sampler.sample({850, 1100}), 50.0);          // 50 of 100 ticks idle
  // A total delta of 0 gives no figure rather than a division by zero.
  EXPECT_EQ(sampler.sample({850, 1100}), std::nullopt);  // the counters did not move on
  EXPECT_EQ(sampler.sample({1050, 1300}), 0.0);          // all idle
  EXPECT_EQ(sampler.sample({1040, 1400}), 100.0);        // iowait stepped back: not below 0 idle
  // 33 idle of 300 ticks: 100 × (1 − 0.11) = 89.0.
  EXPECT_EQ(sampler.sample({1073, 1700}), 89.0);
}

// A /proc tree and a disk probe that records which paths it was asked about.
struct MachineFixture {
  TempFolder proc{"kova-proc"};
  // Each path the usage probe was asked about, in call order.
  std::vector<std::string> asked;
  // Probe answers per path; a path not listed gets a default DiskSpace.
  std::map<std::string, platform::DiskSpace> disks;
  // Paths whose probe throws a CommandError instead of answering.
  std::set<std::string> failing;
  MachineFixture() {
    // Two processors, 1000 ticks with 900 idle: the baseline for the second sample of
    // TheWholeAnswer.
    write_file(proc.path() / "stat", stat_text(100, 800, 100));
    // 1000 kB total and 250 kB available: 1024000 and 256000 bytes, 768000 used, 75 %.
    write_file(proc.path() / "meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n");
    write_file(proc.path() / "self" / "mountinfo", kMountinfo);
  }
  MachineSources sources() {
    MachineSources s;
    s.proc_root = proc.path();
    s.home = "/home/ada";
    // The probe captures `this`, so the fixture must outlive the sources it returns.
    s.usage = [this](const std::string& path) {
      asked.push_back(path);
      if (failing.count(path)) throw CommandError("No such device (os error 19)");
      const auto it = disks.find(path);
      return it == disks.end() ? platform::DiskSpace{} : it->second;
    };
    s.hostname = [] { return std::string("ada-laptop"); };
    s.uptime_seconds = [] { return std::uint64_t{3725}; };
    s.temperatures = [] { return fw::Json{{"cpu", 45.3}, {"gpu", nullptr}, {"gpuName", nullptr}}; };
    return s;
  }
};

TEST(MachineFacts, TheWholeAnswer) {
  MachineFixture f;
  // The home path supplies the "disk" figures: 400 free of 1000 gives 600 used and 60 %.
  f.disks = {{"/home/ada", {400, 1000}},
             {"/", {10, 100}},
             {"/home", {400, 1000}},
             {"/media/My Card", {0, 0}}};  // total 0: not listed
  f.failing = {"/boot"};                   // usage fails: not listed
  CpuSampler sampler;
  const fw::Json first = machine_info(f.sources(), sampler);
  // The first sample has no CPU percent; "disks" keeps only mounts whose probe answered with a
  // nonzero total, labelled "/" for root and by the last path part otherwise.
  const fw::Json expected = {
      {"cpu", {{"cores", 2}, {"load", fw::Json::array()}, {"percent", nullptr}}},
      {"disk", {{"free", 400}, {"percent", 60.0}, {"total", 1000}, {"used", 600}}},
      {"disks",
       {{{"free", 10}, {"label", "/"}, {"path", "/"}, {"total", 100}},
        {{"free", 400}, {"label", "home"}, {"path", "/home"}, {"total", 1000}}}},
      {"hostname", "ada-laptop"},
      {"memory", {{"available", 256000}, {"percent", 75.0}, {"total", 1024000}, {"used", 768000}}},
      {"temperatures", {{"cpu", 45.3}, {"gpu", nullptr}, {"gpuName", nullptr}}},
      {"uptime", 3725}};
  EXPECT_EQ(first, expected);
  // Network file systems are never asked about.
  for (const std::string& p : f.asked) {
    EXPECT_NE(p, "/mnt/share");
    EXPECT_NE(p, "/mnt/net disk");
    EXPECT_NE(p, "/proc");
  }

  // Counters move from 1000 to 1100 total and 900 to 975 idle: 75 of 100 ticks idle, so 25 %.
  write_file(f.proc.path() / "stat", stat_text(125, 875, 100));
  const fw::Json second = machine_info(f.sources(), sampler);
  EXPECT_EQ(second.at("cpu").at("percent"), 25.0);
  EXPECT_EQ(second.at("cpu").at("load"), fw::Json::array());
}

// Edge figures clamp instead of failing: zero memory gives 0 %, more free than total gives 0 used,
// a bad hostname becomes empty and a throwing temperature source gives null.
TEST(MachineFacts, EdgeFigures) {
  MachineFixture f;
  write_file(f.proc.path() / "meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  write_file(f.proc.path() / "stat", "cpu 1 0 0 1\n");  // no cpuN lines: one processor
  f.disks = {{"/home/ada", {2000, 1000}}};              // more free than total
  MachineSources s = f.sources();
  s.hostname = [] { return std::string("bad\xff name"); };
  s.temperatures = []() -> fw::Json { throw std::runtime_error("no pool"); };
  // A fresh sampler that lives only for this call.
  const fw::Json info = machine_info(s, *std::make_unique<CpuSampler>());
  // A total of 0 gives a percent of 0.0 rather than no figure.
  EXPECT_EQ(info.at("memory"), fw::Json({{"available", 0}, {"percent", 0.0}, {"total", 0}, {"used", 0}}));
  EXPECT_EQ(info.at("disk"), fw::Json({{"free", 2000}, {"percent", 0.0}, {"total", 1000}, {"used", 0}}));
  EXPECT_EQ(info.at("cpu").at("cores"), 1);
  EXPECT_EQ(info.at("hostname"), "");
  EXPECT_TRUE(info.at("temperatures").is_null());
  // No mount other than the home path was given a size, so none is listed.
  EXPECT_EQ(info.at("disks"), fw::Json::array());
}

// Unlike the other disks, the home disk and memory errors reach the caller with the OS message.
TEST(MachineFacts, FailuresOfTheHomeDiskAndTheMemoryFailTheCall) {
  MachineFixture f;
  f.failing = {"/home/ada"};
  CpuSampler sampler;
  try {
    machine_info(f.sources(), sampler);
    FAIL() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "No such device (os error 19)");
  }

  MachineFixture g;
  ::chmod((g.proc.path() / "meminfo").c_str(), 0);
  // The unreadable meminfo is read inside test::without_dac_override, and its OS error comes back
  // unchanged.
  const std::string error = test::without_dac_override([&] {
    try {
      machine_info(g.sources(), sampler);
      return std::string("no error");
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(error, "Permission denied (os error 13)");

  MachineFixture h;
  // A meminfo without MemAvailable does not parse, and the call throws.
  write_file(h.proc.path() / "meminfo", "MemTotal: 10 kB\n");
  EXPECT_THROW(machine_info(h.sources(), sampler), CommandError);
}

TEST(MachineFacts, TheRunningSystem) {
  CpuSampler sampler;
  // The system's own sources; the first call on a new sampler has no CPU percent.
  MachineSources s = system_machine_sources();
  s.temperatures = nullptr;  // the temperatures have their own tests
  const fw::Json first = machine_info(s, sampler);
  EXPECT_TRUE(first.at("cpu").at("percent").is_null());
  EXPECT_GE(first.at("cpu").at("cores").get<unsigned>(), 1u);
  EXPECT_GT(first.at("memory").at("total").get<std::uint64_t>(), 0u);
  EXPECT_GT(first.at("disk").at("total").get<std::uint64_t>(), 0u);
  EXPECT_GT(first.at("uptime").get<std::uint64_t>(), 0u);
  // Burn a little processor time so that the counters move on.
  volatile double x = 0;
  // `x` is volatile so the loop is not dropped; the time it burns moves the counters on before the
  // second call.
  for (int i = 0; i < 20000000; ++i) x = x + i * 0.5;
  const fw::Json second = machine_info(s, sampler);
  ASSERT_TRUE(second.at("cpu").at("percent").is_number()) << second.dump();
  const double p = second.at("cpu").at("percent");
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 100.0);
  // Checks that the percent has at most one decimal.
  EXPECT_DOUBLE_EQ(p * 10, std::round(p * 10));
}

}  // namespace
}  // namespace kova::fm
