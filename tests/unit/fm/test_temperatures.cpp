// Temperatures: the CPU temperature file, the kernel's sensors on fixture sysfs trees, nvidia-smi
// through fake programs (good, "[N/A]", failing, hanging), and the cache on a clock of the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "fm/temperatures.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"
#include "support/without_dac.hpp"

namespace kova::fm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kova::test::eventually;
using kova::test::TempFolder;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the file's last-write time to `age` before now (negative: in the future).
void set_age(const fs::path& path, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
  const auto when = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(Temperatures, RoundsToOneDecimalHalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(round_tenth(45.26), 45.3);
  EXPECT_DOUBLE_EQ(round_tenth(47.25), 47.3);  // 472.5 is exact: the half goes up
  EXPECT_DOUBLE_EQ(round_tenth(-0.25), -0.3);
  EXPECT_DOUBLE_EQ(round_tenth(40.05), 40.1);
}

TEST(Temperatures, CpuTemperatureFileByContentAndAge) {
  struct Case {
    std::string content;
    std::chrono::seconds age;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"45.26", 10s, 45.3},
      {"45.26", 0s, 45.3},
      {"45.26", 60s, 45.3},
      {"45.26", 61s, std::nullopt},   // too old
      {"45.26", -5s, std::nullopt},   // written in the future
      {" \t47\r\n", 10s, 47.0},       // white space around it
      {"129.96", 10s, 130.0},         // in range before rounding
      {"130", 10s, std::nullopt},     // out of range
      {"0.5", 10s, std::nullopt},     // out of range
      {"1", 10s, 1.0},                // the lower end counts
      {"warm", 10s, std::nullopt},    // no number
      {"45.2 C", 10s, std::nullopt},  // more than a number
      {"", 10s, std::nullopt},        // empty
      {"4\xff"
       "5",
       10s, std::nullopt},                                 // not UTF-8
      {std::string(5000, ' ') + "45", 10s, std::nullopt},  // beyond 4 KiB
  };
  TempFolder dir;
  // A whole second, so that the file times set below are exactly the ages given.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "cpu-temp.txt";
    write_file(file, c.content);
    set_age(file, now, c.age);
    EXPECT_EQ(read_cpu_temp_file(file, now), c.expected) << "content \"" << c.content << "\", age " << c.age.count();
  }
  EXPECT_EQ(read_cpu_temp_file(dir.path() / "missing.txt", now), std::nullopt);
}

TEST(Temperatures, CpuTemperatureFileThroughALinkButNeverAFolderOrUnreadable) {
  TempFolder dir;
  const auto now = std::chrono::system_clock::now();
  const fs::path target = dir.path() / "real.txt";
  write_file(target, "52.5");
  set_age(target, now, 5s);
  fs::create_symlink(target, dir.path() / "link.txt");
  EXPECT_EQ(read_cpu_temp_file(dir.path() / "link.txt", now), 52.5);

  fs::create_directory(dir.path() / "folder.txt");
  EXPECT_EQ(read_cpu_temp_file(dir.path() / "folder.txt", now), std::nullopt);

  ::chmod(target.c_str(), 0);
  EXPECT_EQ(test::without_dac_override([&] { return read_cpu_temp_file(target, now); }), std::nullopt);
}

TEST(Temperatures, CpuTemperatureFileThatIsAFifoIsNotWaitedOn) {
  TempFolder dir;
  const fs::path fifo = dir.path() / "cpu-temp.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading =
      std::async(std::launch::async, [&] { return read_cpu_temp_file(fifo, std::chrono::system_clock::now()); });
  if (reading.wait_for(10s) != std::future_status::ready) {
    // Let the blocked open go before failing, so the test process can end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "reading a FIFO blocked";
  }
  EXPECT_EQ(reading.get(), std::nullopt);
}

// A sysfs tree of sensors: hwmon chips and thermal zones.
struct SysTree {
  TempFolder dir{"kova-sys"};
  int next_chip = 0;
  int next_zone = 0;
  fs::path chip(const std::string& name, const std::vector<std::tuple<int, std::string, std::string>>& inputs) {
    const fs::path folder = dir.path() / "class" / "hwmon" / ("hwmon" + std::to_string(next_chip++));
    write_file(folder / "name", name + "\n");
    for (const auto& [n, label, value] : inputs) {
      if (!label.empty()) write_file(folder / ("temp" + std::to_string(n) + "_label"), label + "\n");
      write_file(folder / ("temp" + std::to_string(n) + "_input"), value + "\n");
    }
    return folder;
  }
  void zone(const std::string& type, const std::string& millidegrees) {
    const fs::path folder = dir.path() / "class" / "thermal" / ("thermal_zone" + std::to_string(next_zone++));
    write_file(folder / "type", type + "\n");
    write_file(folder / "temp", millidegrees + "\n");
  }
};

TEST(Temperatures, SensorsTakeThePackageOfAKnownChip) {
  {
    SysTree sys;
    sys.chip("nvme", {{1, "Composite", "39850"}});
    sys.chip("coretemp", {{1, "Package id 0", "52000"}, {2, "Core 0", "61000"}, {3, "Core 1", "48000"}});
    sys.zone("acpitz", "70000");  // a known chip answers first
    EXPECT_EQ(read_cpu_sensors(sys.dir.path()), 52.0);
  }
  {
    SysTree sys;
    sys.chip("k10temp", {{1, "Tctl", "61250"}, {3, "Tccd1", "55000"}});
    EXPECT_EQ(read_cpu_sensors(sys.dir.path()), 61.3);
  }
  {
    SysTree sys;
    sys.chip("zenpower", {{1, "Tdie", "58000"}, {2, "Tctl", "68000"}});
    EXPECT_EQ(read_cpu_sensors(sys.dir.path()), 68.0);
  }
  {
    SysTree sys;  // no labels: the chip's first input
    sys.chip("cpu_thermal", {{1, "", "47774"}});
    EXPECT_EQ(read_cpu_sensors(sys.dir.path()), 47.8);
  }
  {
    SysTree sys;  // two sockets: the hotter package
    sys.chip("coretemp", {{1, "Package id 0", "50000"}});
    sys.chip("coretemp", {{1, "Package id 1", "57000"}});
    EXPECT_EQ(read_cpu_sensors(sys.dir.path()), 57.0);
  }
}

TEST(Temperatures, SensorsFallBackToTheHottestCpuThermalZone) {
  {
    SysTree sys;
    sys.chip("nvme", {{1, "Composite", "39850"}});
    sys.zone("acpitz", "41000");
    sys.zone("iwlwifi_1", "80000");  // not the processor
    sys.zone("x86_pkg_temp", "55500");
    EXPECT_EQ(read_cpu_sensors(sys.dir.path()), 55.5);
  }
  {
    SysTree sys;  // a known chip out of range gives nothing; the zones are asked
    sys.chip("coretemp", {{1, "Package id 0", "150000"}});
    sys.zone("acpitz", "150000");  // out of range too
    sys.zone("acpitz", "27800");
    EXPECT_EQ(read_cpu_sensors(sys.dir.path()), 27.8);
  }
  {
    SysTree sys;  // nothing usable
    sys.zone("acpitz", "hot");
    sys.zone("acpitz", "0");
    EXPECT_EQ(read_cpu_sensors(sys.dir.path()), std::nullopt);
  }
  TempFolder empty;  // no hwmon, no thermal folder (as on this machine)
  EXPECT_EQ(read_cpu_sensors(empty.path()), std::nullopt);
}

TEST(Temperatures, UnreadableSensorsGiveNothing) {
  SysTree sys;
  const fs::path chip = sys.chip("coretemp", {{1, "Package id 0", "52000"}});
  sys.zone("acpitz", "44000");
  ::chmod((chip / "temp1_input").c_str(), 0);
  EXPECT_EQ(test::without_dac_override([&] { return read_cpu_sensors(sys.dir.path()); }), 44.0);
}

TEST(Temperatures, NvidiaSmiOutput) {
  struct Case {
    std::string output;
    bool reading;
    std::optional<double> temperature;
    std::string name;
  };
  const Case cases[] = {
      {"47, NVIDIA GeForce RTX 3060", true, 47.0, "NVIDIA GeForce RTX 3060"},
      {"47.5 ,  Tesla T4  ", true, 47.5, "Tesla T4"},
      {"61, First\n35, Second", true, 61.0, "First"},  // only the first card counts
      {"[N/A], NVIDIA GeForce RTX 3060", false, std::nullopt, ""},
      {"47", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
      {"nan, Broken", true, std::nullopt, "Broken"},  // not finite: no temperature, the name stays
  };
  for (const Case& c : cases) {
    const std::optional<GpuReading> r = parse_nvidia_smi(c.output);
    ASSERT_EQ(r.has_value(), c.reading) << c.output;
    if (!r) continue;
    EXPECT_EQ(r->temperature, c.temperature) << c.output;
    EXPECT_EQ(r->name, c.name) << c.output;
  }
}

// Sources with no CPU file, an empty sysfs and the given nvidia-smi candidates.
struct GpuFixture {
  TempFolder dir{"kova-gpu"};
  TempSources sources() const {
    TempSources s;
    s.cpu_temp_file = dir.path() / "none.txt";
    s.sys_root = dir.path() / "sys";
    s.nvidia_smi.clear();
    return s;
  }
  std::string script(const std::string& name, const std::string& body) const {
    write_script(dir.path() / name, body);
    return (dir.path() / name).string();
  }
  bool ran(const std::string& name) const { return fs::exists(dir.path() / (name + ".ran")); }
  std::string mark(const std::string& name) const { return "touch '" + (dir.path() / (name + ".ran")).string() + "'"; }
};

TEST(Temperatures, ReadingTakesTheFirstNvidiaSmiThatAnswers) {
  GpuFixture f;
  TempSources s = f.sources();
  s.nvidia_smi = {(f.dir.path() / "absent").string(),
                  f.script("failing", f.mark("failing") + "\necho '50, Failing'\nexit 3"),
                  f.script("good", f.mark("good") + "\n[ \"$1\" = --query-gpu=temperature.gpu,name ] || exit 9"
                                                    "\n[ \"$2\" = --format=csv,noheader,nounits ] || exit 9"
                                                    "\necho '47, NVIDIA GeForce RTX 3060'"),
                  f.script("later", f.mark("later") + "\necho '30, Later'")};
  EXPECT_EQ(read_machine_temps(s), fw::Json({{"cpu", nullptr}, {"gpu", 47.0}, {"gpuName", "NVIDIA GeForce RTX 3060"}}));
  EXPECT_TRUE(f.ran("failing"));
  EXPECT_TRUE(f.ran("good"));
  EXPECT_FALSE(f.ran("later"));
}

TEST(Temperatures, NotAvailableEndsTheSearchWithNoReading) {
  GpuFixture f;
  TempSources s = f.sources();
  s.nvidia_smi = {f.script("na", "echo '[N/A], NVIDIA GeForce RTX 3060'"),
                  f.script("later", f.mark("later") + "\necho '30, Later'")};
  EXPECT_EQ(read_machine_temps(s), fw::Json({{"cpu", nullptr}, {"gpu", nullptr}, {"gpuName", nullptr}}));
  EXPECT_FALSE(f.ran("later"));
}

TEST(Temperatures, NoNvidiaSmiAnywhereStillReadsTheCpu) {
  GpuFixture f;
  TempSources s = f.sources();
  s.nvidia_smi = {"kova-no-such-program-anywhere", (f.dir.path() / "absent").string()};
  write_file(s.sys_root / "class" / "thermal" / "thermal_zone0" / "type", "x86_pkg_temp");
  write_file(s.sys_root / "class" / "thermal" / "thermal_zone0" / "temp", "43210");
  EXPECT_EQ(read_machine_temps(s), fw::Json({{"cpu", 43.2}, {"gpu", nullptr}, {"gpuName", nullptr}}));
}

TEST(Temperatures, CpuFileComesBeforeTheSensors) {
  GpuFixture f;
  TempSources s = f.sources();
  write_file(s.sys_root / "class" / "thermal" / "thermal_zone0" / "type", "acpitz");
  write_file(s.sys_root / "class" / "thermal" / "thermal_zone0" / "temp", "60000");
  write_file(s.cpu_temp_file, "45.26\n");
  EXPECT_EQ(read_machine_temps(s).at("cpu"), 45.3);
  set_age(s.cpu_temp_file, std::chrono::system_clock::now(), 61s);
  EXPECT_EQ(read_machine_temps(s).at("cpu"), 60.0);
}

TEST(Temperatures, AHungNvidiaSmiIsKilledWithWhatItStartedAndGivesNoReading) {
  GpuFixture f;
  TempSources s = f.sources();
  const fs::path pids = f.dir.path() / "pids";
  // The program starts a helper of its own and both hang.
  s.nvidia_smi = {f.script("hung", "sleep 300 &\necho $! > '" + pids.string() + "'\necho $$ >> '" + pids.string() +
                                       "'\necho '40, Hung'\nwait"),
                  f.script("later", f.mark("later") + "\necho '30, Later'")};
  // Long enough for both scripts to start and write on a busy machine: the later one must answer
  // within it, and the hung one must have named its helper before it is cut.
  s.program_timeout = 5s;
  const auto start = std::chrono::steady_clock::now();
  const fw::Json reading = read_machine_temps(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // A hung program counts as not answering: the next candidate is asked.
  EXPECT_EQ(reading, fw::Json({{"cpu", nullptr}, {"gpu", 30.0}, {"gpuName", "Later"}}));
  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t pid; in >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 2u);
  for (pid_t pid : started)
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10s)) << "pid " << pid << " lives";
}

// A reader the test controls: counts its readings and, when asked, holds each until let go.
struct ControlledReader {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool hold = false;
  fw::Json read() {
    std::unique_lock lock(mutex);
    const int n = ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    ++finished;
    changed.notify_all();
    return {{"cpu", 40.0 + n}, {"gpu", nullptr}, {"gpuName", nullptr}};
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  int count(int ControlledReader::*field) {
    std::lock_guard lock(mutex);
    return this->*field;
  }
};

struct TestClock {
  std::atomic<std::chrono::steady_clock::duration> offset{};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now() const { return base + offset.load(); }
  void set(std::chrono::milliseconds t) { offset = t; }
};

TEST(TemperatureCache, AgesDecideBetweenHeldBackgroundAndWaiting) {
  ControlledReader reader;
  TestClock clock;
  TempsCache cache([&] { return reader.read(); }, [&] { return clock.now(); });

  // The first call waits for a reading.
  EXPECT_EQ(cache.get().at("cpu"), 41.0);
  EXPECT_EQ(reader.count(&ControlledReader::started), 1);

  // 2 s later: the held value, no reading.
  clock.set(2s);
  EXPECT_EQ(cache.get().at("cpu"), 41.0);
  EXPECT_EQ(reader.count(&ControlledReader::started), 1);

  // 10 s later: the held value at once, and a reading in the background.
  {
    std::lock_guard lock(reader.mutex);
    reader.hold = true;
  }
  clock.set(10s);
  EXPECT_EQ(cache.get().at("cpu"), 41.0);
  EXPECT_TRUE(eventually([&] { return reader.count(&ControlledReader::started) == 2; }));
  // While it runs, a caller finds the value even past 60 s without waiting, and starts no reading.
  clock.set(80s);
  EXPECT_EQ(cache.get().at("cpu"), 41.0);
  EXPECT_EQ(reader.count(&ControlledReader::started), 2);
  reader.release();
  EXPECT_TRUE(eventually([&] { return !cache.busy(); }));
  EXPECT_EQ(cache.get().at("cpu"), 42.0);  // refreshed at 80 s: fresh

  // 70 s after that reading: the caller waits for a fresh one.
  clock.set(150s);
  EXPECT_EQ(cache.get().at("cpu"), 43.0);
  EXPECT_EQ(reader.count(&ControlledReader::started), 3);
}

TEST(TemperatureCache, ASecondCallerDuringTheFirstReadingGetsNull) {
  ControlledReader reader;
  reader.hold = true;
  TempsCache cache([&] { return reader.read(); });
  auto first = std::async(std::launch::async, [&] { return cache.get(); });
  ASSERT_TRUE(eventually([&] { return reader.count(&ControlledReader::started) == 1; }));
  EXPECT_EQ(cache.get(), fw::Json(nullptr));
  reader.release();
  EXPECT_EQ(first.get().at("cpu"), 41.0);
  EXPECT_EQ(reader.count(&ControlledReader::started), 1);
}

TEST(TemperatureCache, TheSystemsOwnReadingHasItsThreeKeys) {
  const fw::Json t = machine_temps_cached();
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t.size(), 3u);
  for (const char* key : {"cpu", "gpu", "gpuName"}) EXPECT_TRUE(t.contains(key)) << key;
  EXPECT_TRUE(t.at("cpu").is_null() || (t.at("cpu") >= 1.0 && t.at("cpu") < 130.0));
}

}  // namespace
}  // namespace kova::fm
