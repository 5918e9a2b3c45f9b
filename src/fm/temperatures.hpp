#pragma once
// The processor's and the NVIDIA graphics card's temperatures, and the cache that keeps the
// readings cheap for pages that poll. Qt-free.
//
// The processor: a file that another program may keep up to date (/var/lib/kova/cpu-temp.txt),
// else the kernel's hardware sensors (a coretemp, k10temp, zenpower or cpu_thermal chip, else the
// hottest acpitz or x86_pkg_temp thermal zone). The graphics card: nvidia-smi, where it is
// installed. Every missing, refused, malformed or out-of-range source simply gives no value.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace kova::fm {

// Where a reading looks. Tests point these at fixture trees and fake programs.
struct TempSources {
  std::filesystem::path cpu_temp_file = "/var/lib/kova/cpu-temp.txt";
  std::filesystem::path sys_root = "/sys";
  // nvidia-smi candidates, tried in order until one starts and ends with exit code 0: a bare
  // name is looked up in PATH, a path is run as it is.
  std::vector<std::string> nvidia_smi = {"nvidia-smi", "/usr/bin/nvidia-smi"};
  // How long one nvidia-smi may run before it is killed and counts as giving nothing.
  std::chrono::milliseconds program_timeout{10000};
};

// round(value x 10) / 10, halves away from zero.
double round_tenth(double value);

// The CPU temperature file: a regular file (links followed) last written between 0 and 60 s
// before now, holding one decimal number of degrees with white space around it, 1 <= t < 130.
// It is opened without blocking (a FIFO is refused, never waited on) and at most 4 KiB is read.
std::optional<double> read_cpu_temp_file(const std::filesystem::path& file, std::chrono::system_clock::time_point now);

// The hardware sensors under sys_root (normally /sys): the highest in-range package (or Tctl)
// reading of the coretemp, k10temp, zenpower and cpu_thermal chips of class/hwmon; when they give
// none, the highest in-range acpitz or x86_pkg_temp zone of class/thermal. Degrees, rounded to
// one decimal.
std::optional<double> read_cpu_sensors(const std::filesystem::path& sys_root);

struct GpuReading {
  std::optional<double> temperature;  // none when the first field is no number or not finite
  std::string name;
};
// The first line of nvidia-smi's "temperature.gpu,name" CSV output. None without a comma or
// when the temperature is no number ("[N/A]").
std::optional<GpuReading> parse_nvidia_smi(std::string_view output);

// One full reading: {cpu, gpu, gpuName}; never fails.
fw::Json read_machine_temps(const TempSources& sources);

// The cache in front of the readings. A value younger than 7.5 s is answered as it is; from
// 7.5 s to 60 s it is answered while a fresh reading runs in the background; from 60 s on (and
// at the first call) the caller that takes the busy flag waits for a fresh reading, and any
// other caller gets the held value (or null) at once. At most one reading runs at any time.
class TempsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Reader = std::function<fw::Json()>;

  explicit TempsCache(
      Reader reader, Clock clock = [] { return std::chrono::steady_clock::now(); });
  // The held value (null when none) after refreshing it as above.
  fw::Json get();
  // Whether a reading is under way (the busy flag).
  bool busy() const { return state_->busy.load(); }

 private:
  struct State {
    Reader reader;
    Clock clock;
    std::mutex value_mutex;
    std::optional<fw::Json> value;
    std::mutex refresh_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_refresh;
    std::atomic<bool> busy{false};
    void read_and_store();
  };
  // Shared with the background refresh thread, which may outlive the cache object.
  std::shared_ptr<State> state_;
};

// The process-wide cache over the system's own sources: the body of machine_temps, and the
// temperatures of the machine facts.
fw::Json machine_temps_cached();

}  // namespace kova::fm
