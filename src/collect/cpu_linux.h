// Readers of the processor's state: the tick counters of /proc/stat (proc(5), Documentation/filesystems/
// proc.rst "1.7 Miscellaneous kernel statistics"), the current clocks under
// /sys/devices/system/cpu/cpuN/cpufreq (Documentation/admin-guide/pm/cpufreq.rst), the temperature from
// hwmon or thermal zones (Documentation/hwmon/sysfs-interface.rst) and the model name of /proc/cpuinfo.
// Each reader takes the kernel roots; the parsers are pure. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "collect/kernel_file.h"
#include "collect/kernel_roots.h"

namespace tarvik::collect {

// Kernel clock ticks of one "cpu" line: all of user, nice, system, idle, iowait, irq, softirq and steal
// (guest time is already inside user and nice), and the idle part of them (idle + iowait).
struct cpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;
};

struct CPUTimesReading {
  cpuTimes all;               // the aggregate "cpu" line; zero when the file has none
  std::vector<cpuTimes> per;  // cpu0, cpu1, … in file order (offline CPUs are not listed)
};

// Parses /proc/stat text. Lines may be of any length (the "intr" line passes 64 KiB on large machines);
// only lines starting with "cpu" and holding at least 5 fields are used, a column that is not an unsigned
// decimal counts as 0.
CPUTimesReading ParseProcStat(std::string_view text);
// Reads and parses <proc>/stat. Error: the operating system's error when the file cannot be read.
Result<CPUTimesReading> ReadCPUTimes(const KernelRoots& roots);
// The same through `stat`, a kept <proc>/stat.
Result<CPUTimesReading> ReadCPUTimes(KernelFile& stat);

// Busy share between two readings in percent, clamped to 0..100; 0 when the total has not moved. The tick
// differences wrap in 64-bit unsigned arithmetic (counters of a CPU that went offline and back restart).
double BusyShare(cpuTimes before, cpuTimes after);

// The current clock of cpu0 … cpu(count-1) in MHz from cpufreq/scaling_cur_freq (kHz). Empty when any one
// of them cannot be read, so the record then carries no clocks at all.
std::vector<double> CpuFreqs(const KernelRoots& roots, size_t count);
// The same through `files`, the kept scaling_cur_freq files of cpu0, cpu1, …, extended to `count` here.
std::vector<double> CpuFreqs(const KernelRoots& roots, size_t count, std::vector<KernelFile>& files);

// CPU temperature in °C: the first hwmon device (ascending path order, hwmon10 before hwmon2) named
// k10temp, coretemp, zenpower or cpu_thermal with a readable temp1_input; else the first thermal zone of
// type x86_pkg_temp or cpu-thermal; else empty.
std::optional<double> CpuTemp(const KernelRoots& roots);

// CpuTemp for a collector that samples often: the scan of CpuTemp, which lists and reads every hwmon
// device and thermal zone, runs at most once per `rescan`; in between, the file it chose is read again
// through a kept descriptor. A file that stops giving a reading makes the next call scan at once. Sensors
// come and go only with their drivers, so a new one is seen within `rescan`.
class CpuTempSource {
 public:
  explicit CpuTempSource(Duration rescan = std::chrono::seconds(30)) : rescan_(rescan) {}
  std::optional<double> Read(const KernelRoots& roots, Clock::time_point now);

 private:
  const Duration rescan_;
  std::optional<Clock::time_point> scanned_;
  std::optional<KernelFile> file_;  // the chosen reading; empty when the last scan found none
};

// The processor model from /proc/cpuinfo text: the value of the first "model name", "Hardware" or "Model"
// line (x86 and most arm64 kernels, older arm kernels, Raspberry Pi kernels); empty when none.
std::string ParseCpuModel(std::string_view cpuinfo);
// ParseCpuModel of <proc>/cpuinfo; empty when the file cannot be read.
std::string CpuModel(const KernelRoots& roots);

}  // namespace tarvik::collect
