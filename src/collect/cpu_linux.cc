/*
 * Turns kernel text into processor figures: tick totals, clocks in MHz, a temperature and a model
 * name. A busy share takes two tick readings, handed to BusyShare with the older one first.
 * Overloads that take only the roots make fresh file objects and pass them to the overloads that
 * work on kept ones. Both temperature readers share one scan; CpuTempSource also remembers the
 * chosen file and the time of the last scan between calls.
 */
#include "collect/cpu_linux.h"

#include <algorithm>
#include <array>

#include "base/file_io.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "collect/read.h"

namespace tarvik::collect {

namespace {

// user nice system idle iowait irq softirq steal; the guest columns after them are already counted in user
// and nice (proc(5)), so they are left out.
constexpr size_t kCountedColumns = 8;

}  // namespace

CPUTimesReading ParseProcStat(std::string_view text) {
  CPUTimesReading r;
  // One slot for the label and eight for the columns, so the guest columns of a longer line find
  // no place and stay out of the sum.
  std::array<std::string_view, 1 + kCountedColumns> f;
  for (std::string_view line : EachLine(text)) {
    // Check the label before splitting: the "intr" and "softirq" lines are long and never needed.
    if (!StartsWith(line, "cpu")) continue;
    size_t n = SplitFields(line, f);
    // The label and four columns reach just as far as idle; without that column a CPU would look
    // fully busy.
    if (n < 5) continue;
    cpuTimes t;
    for (size_t i = 1; i < n; i++) {
      uint64_t v = ParseUint(f[i]).value_or(0);
      t.total += v;
      if (i == 4 || i == 5) t.idle += v;  // idle, iowait
    }
    if (f[0] == "cpu") {
      r.all = t;
    } else {
      // The number in the label is dropped: with cpu1 offline, per[1] holds cpu2.
      r.per.push_back(t);
    }
  }
  return r;
}

Result<CPUTimesReading> ReadCPUTimes(const KernelRoots& roots) {
  KernelFile stat(roots.proc + "/stat");
  return ReadCPUTimes(stat);
}

Result<CPUTimesReading> ReadCPUTimes(KernelFile& stat) {
  auto text = stat.ReadAll();
  if (!text) return text.error();
  return ParseProcStat(*text);
}

double BusyShare(cpuTimes before, cpuTimes after) {
  uint64_t dt = after.total - before.total;
  if (dt == 0) return 0;
  uint64_t di = after.idle - before.idle;
  // Both differences become doubles before they are subtracted. If total grows by 100 and idle by
  // 150, the result is -50 and clamps to 0; an unsigned subtraction would wrap and clamp to 100.
  double share = (static_cast<double>(dt) - static_cast<double>(di)) * 100 / static_cast<double>(dt);
  return std::clamp(share, 0.0, 100.0);
}

std::vector<double> CpuFreqs(const KernelRoots& roots, size_t count) {
  std::vector<KernelFile> files;
  return CpuFreqs(roots, count, files);
}

std::vector<double> CpuFreqs(const KernelRoots& roots, size_t count, std::vector<KernelFile>& files) {
  // Appending in CPU order keeps files[i] tied to cpu i, provided the caller passes the same
  // vector with the same roots each time.
  while (files.size() < count) {
    files.emplace_back(roots.sys + "/devices/system/cpu/cpu" + std::to_string(files.size()) +
                       "/cpufreq/scaling_cur_freq");
  }
  std::vector<double> out;
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    auto khz = ParseIntAttr(files[i].ReadAttr());
    // Virtual machines often expose cpufreq for some CPUs only; a partial list would misalign with the
    // cores, so the clocks are dropped as a whole.
    if (!khz) return {};
    out.push_back(static_cast<double>(*khz) / 1000);
  }
  return out;
}

namespace {

struct tempReading {
  std::string file;
  double celsius = 0;
};

// The scan of CpuTemp: the file that gave the reading, and the reading.
std::optional<tempReading> scanCpuTemp(const KernelRoots& roots) {
  constexpr std::array<std::string_view, 4> kHwmonNames{"k10temp", "coretemp", "zenpower", "cpu_thermal"};
  for (const std::string& dir : Glob(roots.sys + "/class/hwmon/hwmon*")) {
    auto name = ReadTrimmed(dir + "/name");
    if (!name || std::find(kHwmonNames.begin(), kHwmonNames.end(), *name) == kHwmonNames.end()) continue;
    std::string file = dir + "/temp1_input";
    // The file holds thousandths of a degree: 61250 becomes 61.25. A failed read moves on to the
    // next device.
    if (auto milli = ReadInt(file)) return tempReading{std::move(file), static_cast<double>(*milli) / 1000};
  }
  constexpr std::array<std::string_view, 2> kZoneTypes{"x86_pkg_temp", "cpu-thermal"};
  for (const std::string& dir : Glob(roots.sys + "/class/thermal/thermal_zone*")) {
    auto type = ReadTrimmed(dir + "/type");
    if (!type || std::find(kZoneTypes.begin(), kZoneTypes.end(), *type) == kZoneTypes.end()) continue;
    std::string file = dir + "/temp";
    if (auto milli = ReadInt(file)) return tempReading{std::move(file), static_cast<double>(*milli) / 1000};
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> CpuTemp(const KernelRoots& roots) {
  auto r = scanCpuTemp(roots);
  if (!r) return std::nullopt;
  return r->celsius;
}

std::optional<double> CpuTempSource::Read(const KernelRoots& roots, Clock::time_point now) {
  if (scanned_ && now - *scanned_ < rescan_) {
    if (!file_) return std::nullopt;
    // A failed read leaves this block and falls through to a new scan in the same call.
    if (auto milli = ParseIntAttr(file_->ReadAttr())) return static_cast<double>(*milli) / 1000;
  }
  // Set before the result is known, so a scan that finds nothing also holds off the next one for
  // rescan_.
  scanned_ = now;
  auto r = scanCpuTemp(roots);
  if (!r) {
    file_.reset();
    return std::nullopt;
  }
  file_.emplace(std::move(r->file));
  return r->celsius;
}

std::string ParseCpuModel(std::string_view cpuinfo) {
  for (std::string_view line : EachLine(cpuinfo)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    // The match is exact and case-sensitive, which keeps out the numeric "model" line of x86.
    if (key == "model name" || key == "Hardware" || key == "Model") {
      return std::string(TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

std::string CpuModel(const KernelRoots& roots) {
  auto text = ReadFile(roots.proc + "/cpuinfo");
  if (!text) return "";
  return ParseCpuModel(*text);
}

}  // namespace tarvik::collect
