#pragma once
// Machine facts: a one-call summary of the machine (its name, the processor's load and count,
// the memory, the disk of the home folder and every local disk, the time since boot and the
// temperatures). Qt-free. The load is measured from one call to the next, so a page that polls
// sees the load over its polling interval.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.hpp"
#include "platform/mounts.hpp"

namespace kova::fm {

// The processor's counters of the "cpu" line of /proc/stat, in clock ticks: idle time (idle plus
// iowait) and the busy-plus-idle total (user, nice, system, idle, iowait, irq, softirq, steal; the
// guest times are already inside user and nice).
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> parse_proc_stat(std::string_view stat);
// The number of "cpuN" lines of /proc/stat: the processors online.
unsigned count_processors(std::string_view stat);

// MemTotal and MemAvailable of /proc/meminfo, in bytes.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
std::optional<MemoryFigures> parse_meminfo(std::string_view meminfo);

// The local disks of a mountinfo text: the mount points of whole file systems on a block device
// that are no network file system, each once (the last mount over it counts), in the table's order.
std::vector<platform::MountPoint> local_disks(std::string_view mountinfo);

// round(fraction x 1000) / 10, halves away from zero; none when not finite.
std::optional<double> percent_of(double fraction);

// The previous processor sample, shared by every call of the process.
class CpuSampler {
 public:
  // Percent of the time that was not idle since the previous sample (none at the first sample,
  // or when the counters did not move on); the new sample replaces the previous one.
  std::optional<double> sample(const CpuTimes& now);

 private:
  std::mutex mutex_;
  std::optional<CpuTimes> previous_;
};

// What the facts are read from. The defaults are the running system; tests give fixture trees.
struct MachineSources {
  std::filesystem::path proc_root = "/proc";
  // The home folder whose disk is "disk": $HOME, or "/" when it is unset.
  std::string home;
  // The space of the disk holding a path; throws OsError or CommandError.
  std::function<platform::DiskSpace(const std::string&)> usage = platform::disk_space;
  std::function<std::string()> hostname;
  std::function<std::uint64_t()> uptime_seconds;
  std::function<fw::Json()> temperatures;
};
MachineSources system_machine_sources();

// The MachineInfo object: {cpu, disk, disks, hostname, memory, temperatures, uptime}. Throws
// CommandError when the memory figures or the home folder's disk can't be read.
fw::Json machine_info(const MachineSources& sources, CpuSampler& sampler);

// The process-wide sampler of fm_machine.
CpuSampler& process_cpu_sampler();

}  // namespace kova::fm
