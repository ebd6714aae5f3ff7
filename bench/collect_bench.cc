// Collector cost on this machine's real /proc and /sys: a full sample and a CPU-only sample, the JSON
// encoding of one frame, and beside them the floor: a plain loop that performs the same reads, directory
// listings, existence checks and statfs calls with raw system calls and no parsing at all. The budget is a
// full sample within 1.5 times its floor. A last case times reading every CPU's scaling_cur_freq, the one
// source whose cost grows with the number of CPUs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "collect/collector.h"

namespace {

using tarvik::collect::Collector;
using tarvik::collect::Group;
using tarvik::collect::GroupAll;
using tarvik::collect::GroupCPU;
using tarvik::collect::GroupHost;
using tarvik::collect::GroupMem;
using tarvik::collect::Instant;
using tarvik::collect::Options;

// One step of the floor loop.
struct Op {
  enum Kind { kRead, kList, kExists, kStatFs } kind;
  std::string path;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

size_t cpuCount() {
  size_t n = 0;
  std::istringstream in(slurp("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("cpu") && !line.starts_with("cpu ")) n++;
  }
  return n;
}

std::vector<Op> cpuOps() {
  std::vector<Op> ops{{Op::kRead, "/proc/stat"}};
  for (size_t i = 0; i < cpuCount(); i++) {
    ops.push_back({Op::kRead, "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpufreq/scaling_cur_freq"});
  }
  ops.push_back({Op::kList, "/sys/class/hwmon"});
  for (const auto& h : listNames("/sys/class/hwmon")) {
    ops.push_back({Op::kRead, "/sys/class/hwmon/" + h + "/name"});
  }
  ops.push_back({Op::kList, "/sys/class/thermal"});
  for (const auto& z : listNames("/sys/class/thermal")) {
    if (z.starts_with("thermal_zone")) ops.push_back({Op::kRead, "/sys/class/thermal/" + z + "/type"});
  }
  return ops;
}

// The same sources a full sample touches, worked out once from this machine's files.
std::vector<Op> allOps() {
  std::vector<Op> ops = cpuOps();
  for (const char* f : {"/proc/meminfo", "/proc/sys/kernel/osrelease", "/etc/os-release", "/proc/uptime",
                        "/proc/loadavg", "/proc/self/mounts", "/proc/diskstats", "/proc/net/dev"}) {
    ops.push_back({Op::kRead, f});
  }
  static const std::set<std::string> local{"ext2", "ext3", "ext4",  "btrfs", "xfs",   "f2fs",  "jfs",
                                           "reiserfs", "zfs", "vfat", "exfat", "ntfs", "ntfs3", "bcachefs"};
  std::set<std::string> devices;
  std::istringstream mounts(slurp("/proc/self/mounts"));
  for (std::string line; std::getline(mounts, line);) {
    auto w = words(line);
    if (w.size() >= 3 && local.contains(w[2]) && devices.insert(w[0]).second) ops.push_back({Op::kStatFs, w[1]});
  }
  std::istringstream disks(slurp("/proc/diskstats"));
  for (std::string line; std::getline(disks, line);) {
    auto w = words(line);
    if (w.size() < 10) continue;
    bool skipped = false;
    for (const char* p : {"loop", "ram", "zram", "dm-", "md", "sr", "fd"}) skipped = skipped || w[2].starts_with(p);
    if (!skipped) ops.push_back({Op::kExists, "/sys/class/block/" + w[2] + "/partition"});
  }
  std::istringstream net(slurp("/proc/net/dev"));
  for (std::string line; std::getline(net, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = words(line.substr(0, colon));
    if (name.empty() || name[0] == "lo") continue;
    ops.push_back({Op::kExists, "/sys/class/net/" + name[0] + "/device"});
    ops.push_back({Op::kRead, "/sys/class/net/" + name[0] + "/operstate"});
  }
  ops.push_back({Op::kList, "/sys/class/power_supply"});
  for (const auto& s : listNames("/sys/class/power_supply")) {
    for (const char* f : {"type", "online", "capacity", "status", "energy_now", "energy_full", "power_now",
                          "energy_full_design"}) {
      ops.push_back({Op::kRead, "/sys/class/power_supply/" + s + "/" + f});
    }
  }
  return ops;
}

// Raw system calls into a fixed buffer: what any reader of these sources has to pay.
void runOps(const std::vector<Op>& ops) {
  static std::array<char, 64 << 10> buf;
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::kRead: {
        int fd = ::open(op.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
        break;
      }
      case Op::kList:
        if (DIR* d = opendir(op.path.c_str())) {
          while (dirent* e = readdir(d)) benchmark::DoNotOptimize(e);
          closedir(d);
        }
        break;
      case Op::kExists: {
        struct stat st;
        benchmark::DoNotOptimize(::lstat(op.path.c_str(), &st));
        break;
      }
      case Op::kStatFs: {
        struct statfs st;
        benchmark::DoNotOptimize(::statfs(op.path.c_str(), &st));
        break;
      }
    }
  }
  char host[256];
  benchmark::DoNotOptimize(gethostname(host, sizeof host));
}

void sampleLoop(benchmark::State& state, Group mask) {
  Collector c{Options{}};
  (void)c.Sample(Instant::Now(), GroupAll);  // rate baselines, as the hub's warm-up
  for (auto _ : state) {
    auto m = c.Sample(Instant::Now(), mask);
    benchmark::DoNotOptimize(m);
  }
}

void BM_SampleAll(benchmark::State& state) { sampleLoop(state, GroupAll); }
void BM_SampleCPU(benchmark::State& state) { sampleLoop(state, GroupCPU); }
// CPU, memory and host only: what a sample cost before the storage, network, battery and GPU readers.
void BM_SampleCPUMemHost(benchmark::State& state) { sampleLoop(state, GroupCPU | GroupMem | GroupHost); }

void BM_FloorAll(benchmark::State& state) {
  auto ops = allOps();
  state.counters["ops"] = static_cast<double>(ops.size());
  for (auto _ : state) runOps(ops);
}

void BM_FloorCPU(benchmark::State& state) {
  auto ops = cpuOps();
  state.counters["ops"] = static_cast<double>(ops.size());
  for (auto _ : state) runOps(ops);
}

void BM_EncodeFrame(benchmark::State& state) {
  Collector c{Options{}};
  (void)c.Sample(Instant::Now(), GroupAll);
  auto m = c.Sample(Instant::Now(), GroupAll);
  if (!m) {
    state.SkipWithError(m.error().Text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto js = tarvik::json::Marshal(*m);
    bytes = js ? js->size() : 0;
    benchmark::DoNotOptimize(js);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ReadScalingCurFreq(benchmark::State& state) {
  size_t n = cpuCount();
  size_t present = 0;
  for (auto _ : state) {
    auto freqs = tarvik::collect::CpuFreqs(tarvik::collect::KernelRoots{}, n);
    present = freqs.size();
    benchmark::DoNotOptimize(freqs);
  }
  state.counters["cpus"] = static_cast<double>(n);
  state.counters["withClock"] = static_cast<double>(present);
}

BENCHMARK(BM_SampleAll);
BENCHMARK(BM_FloorAll);
BENCHMARK(BM_SampleCPU);
BENCHMARK(BM_SampleCPUMemHost);
BENCHMARK(BM_FloorCPU);
BENCHMARK(BM_EncodeFrame);
BENCHMARK(BM_ReadScalingCurFreq);

}  // namespace
