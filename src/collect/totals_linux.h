// Raw kernel totals for the exposition endpoint: CPU time per CPU and mode and the boot time from
// /proc/stat, every field of /proc/meminfo, filesystem space (statfs(2)), bytes per disk from
// /proc/diskstats, bytes per interface from /proc/net/dev, load averages, hwmon temperatures
// (Documentation/hwmon/sysfs-interface.rst), power supplies (Documentation/ABI/testing/sysfs-class-power),
// uname(2) and the GPU cards. Counters are the kernel's own running totals, never rates, so a scraper works
// out rates itself over whatever window it likes.
//
// TotalsSampler keeps its own open files and its own GPU sampler, apart from the collector's, so sampling
// here never moves the collector's rate baselines or its GPU scan rhythm. Not thread-safe: the owner
// serialises Sample calls. The readers and parsers are thread-safe (no shared state).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/gpu_linux.h"
#include "collect/kernel_file.h"
#include "collect/kernel_roots.h"
#include "collect/metrics.h"
#include "collect/net_linux.h"

namespace tarvik::collect {

// Seconds one CPU spent in each mode since boot, in the column order of /proc/stat. Guest time is left
// inside user and nice, as the kernel counts it. Columns an older kernel lacks are absent.
struct CPUSeconds {
  std::string cpu;  // the number after "cpu": "0", "1", … (offline CPUs are not listed by the kernel)
  std::array<std::optional<double>, 8> modes;
};
inline constexpr std::array<std::string_view, 8> kCPUModes{"user",   "nice", "system",  "idle",
                                                           "iowait", "irq",  "softirq", "steal"};

struct StatReading {
  std::vector<CPUSeconds> cpus;     // in file order
  std::optional<int64_t> bootTime;  // "btime": Unix seconds
};
// Parses /proc/stat text: the per-CPU "cpuN" lines (not the "cpu" sum) with ticks converted to seconds at
// `ticksPerSecond` (USER_HZ), and "btime". A column that is not an unsigned decimal is absent.
// Requires: ticksPerSecond > 0.
StatReading parseStatTotals(std::string_view text, double ticksPerSecond);

// One /proc/meminfo line. `name` is the key with "(x)" written as "_x" ("Active(anon)" → "Active_anon");
// `isBytes` tells a "kB" value (converted to bytes here) from a plain count such as HugePages_Total.
struct MeminfoField {
  std::string name;
  uint64_t value = 0;
  bool isBytes = false;
};
// Every well-formed line of /proc/meminfo text, in file order.
std::vector<MeminfoField> parseMeminfoFields(std::string_view text);

// The part of statfs(2) that the space figures need. `availBlocks` excludes the blocks reserved for root.
struct FsSpace {
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t availBlocks = 0;
};
// Space of the filesystem mounted at `path`, or empty when the query fails.
using FsSpaceFn = std::function<std::optional<FsSpace>(const std::string& path)>;
std::optional<FsSpace> systemFsSpace(const std::string& path);

struct FilesystemTotals {
  std::string device;
  std::string fsType;
  std::string mountPoint;
  uint64_t sizeBytes = 0;
  uint64_t freeBytes = 0;   // including root's reserve
  uint64_t availBytes = 0;  // to ordinary users
};
// The filesystems readMounts reports (local types, one mount per device), with their space from `space`
// (empty: systemFsSpace).
std::vector<FilesystemTotals> readFilesystems(const KernelRoots& roots, const FsSpaceFn& space);

struct DiskTotals {
  std::string device;
  uint64_t readBytes = 0;
  uint64_t writtenBytes = 0;
};
// Bytes read and written per block device of <proc>/diskstats (512-byte sectors), for the devices that
// skipBlockDev keeps: whole disks only, so no byte is counted twice. Empty when unreadable.
std::vector<DiskTotals> readDiskTotals(const KernelRoots& roots, KernelFile& diskstats);

struct HwmonSensor {
  std::string sensor;  // "temp1", "temp2", …
  double celsius = 0;
  std::optional<std::string> label;  // tempN_label, when the driver names the sensor
};
struct HwmonChip {
  // A stable name: "<parent>_<device>" of the device the monitor belongs to ("pci0000:00_0000:00:18_3",
  // "platform_coretemp_0"), else its "name" attribute, else the hwmonN directory's name; lower case, with
  // every byte outside [a-z0-9:_] written as '_'. hwmonN numbers follow driver load order, so they are the
  // last resort.
  std::string chip;
  std::optional<std::string> name;  // the "name" attribute, cleaned the same way
  std::vector<HwmonSensor> temps;   // temp*_input in directory order
};
// hwmon chips under <sys>/class/hwmon in path order, with every readable temperature input.
std::vector<HwmonChip> readHwmon(const KernelRoots& roots);
// Lower-cases `s` and writes every byte outside [a-z0-9:_] as '_'.
std::string cleanChipName(std::string_view s);

struct PowerSupplyTotals {
  std::string name;  // the directory name: "BAT0", "AC", …
  // The text attributes the supply has, by name, out of kPowerSupplyTexts: "type" ("Battery", "Mains",
  // "USB", …), "status", "manufacturer", …
  std::map<std::string, std::string, std::less<>> texts;
  std::optional<int64_t> online;
  std::optional<int64_t> capacityPct;
  std::optional<double> energyWh;  // energy_now
  std::optional<double> energyFullWh;
  std::optional<double> powerW;  // power_now
};
inline constexpr std::array<std::string_view, 11> kPowerSupplyTexts{
    "capacity_level", "charge_type", "health",     "manufacturer", "model_name", "scope",
    "serial_number",  "status",      "technology", "type",         "usb_type"};
// Every supply under <sys>/class/power_supply in path order, with the attributes it has.
std::vector<PowerSupplyTotals> readPowerSupplies(const KernelRoots& roots);

// The fields of uname(2).
struct UnameInfo {
  std::string sysname;
  std::string nodename;
  std::string release;
  std::string version;
  std::string machine;
  std::string domainname;
};
using UnameFn = std::function<UnameInfo()>;
UnameInfo systemUname();

// One sample of everything above.
struct Totals {
  StatReading stat;
  std::vector<MeminfoField> mem;
  std::vector<FilesystemTotals> filesystems;
  std::vector<DiskTotals> disks;
  NetReading net;
  std::optional<std::array<double, 3>> load;
  std::vector<HwmonChip> hwmon;
  std::vector<PowerSupplyTotals> power;
  UnameInfo uname;
  std::vector<GPUInfo> gpu;  // in the GPU sampler's discovery order
};

struct TotalsOptions {
  KernelRoots roots;
  // Count every interface that is up, not only the interesting ones (as the collector's option).
  bool allIfaces = false;
  // Empty: statfs(2) and uname(2).
  FsSpaceFn fsSpace;
  UnameFn uname;
  // Ticks per second of /proc/stat; 0 means sysconf(_SC_CLK_TCK).
  double ticksPerSecond = 0;
};

class TotalsSampler {
 public:
  // Discovers the GPU cards once, as the collector does.
  explicit TotalsSampler(TotalsOptions opts);

  // Reads everything afresh. Never fails: a source that cannot be read leaves its part empty. GPU load
  // from engine counters is averaged over the time since the previous call (`now`, monotonic), so the
  // first call has it only where the driver reports a busy share itself.
  Totals Sample(Clock::time_point now);

 private:
  const TotalsOptions opts_;
  const double ticksPerSecond_;
  KernelFile stat_;
  KernelFile meminfo_;
  KernelFile diskstats_;
  KernelFile netDev_;
  KernelFile loadavg_;
  GpuSampler gpu_;
};

}  // namespace tarvik::collect
