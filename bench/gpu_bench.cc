// GPU sampler cost: one Sample that walks every process's descriptors (the full scan, at most every 10 s)
// against one that re-reads only the processes known to hold GPU descriptors (the cached scan, every
// other call). The process tree is generated: N processes with kFdsPerProc descriptors each (sockets,
// pipes, files), every kDrmEvery-th of them also holding two descriptors of one DRM client. A third case
// runs the full scan with base ListDir, which stats through every descriptor link to type it, and a fourth
// walks the live /proc of the machine it runs on.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file_io.h"
#include "collect/gpu_linux.h"

namespace {

namespace fs = std::filesystem;
using tarvik::Clock;
using tarvik::collect::GpuSampler;
using tarvik::collect::KernelRoots;

constexpr int kFdsPerProc = 24;
constexpr int kDrmEvery = 50;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A generated /sys with one i915 card and a /proc with `procs` processes, removed when it goes away.
class Tree {
 public:
  explicit Tree(int procs) {
    std::string tmpl = (fs::temp_directory_path() / "gpu_bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::path dev = root_ / "sys/devices/pci0000:00/0000:00:02.0";
    fs::create_directories(dev / "drm/card0");
    fs::create_directories(root_ / "sys/class/drm");
    fs::create_directories(root_ / "sys/bus/pci/drivers/i915");
    fs::create_symlink("../../../bus/pci/drivers/i915", dev / "driver");
    fs::create_symlink("../../../0000:00:02.0", dev / "drm/card0/device");
    fs::create_symlink("../../devices/pci0000:00/0000:00:02.0/drm/card0", root_ / "sys/class/drm/card0");
    writeFile(dev / "vendor", "0x8086\n");
    writeFile(dev / "drm/card0/gt_act_freq_mhz", "350\n");
    writeFile(dev / "drm/card0/gt_max_freq_mhz", "1150\n");

    for (int p = 0; p < procs; p++) {
      fs::path dir = root_ / "proc" / std::to_string(1000 + p);
      fs::create_directories(dir / "fd");
      fs::create_directories(dir / "fdinfo");
      for (int fd = 0; fd < kFdsPerProc; fd++) {
        std::string target = fd < 3        ? "/dev/null"
                             : fd % 3 == 0 ? "socket:[" + std::to_string(20000 + fd) + "]"
                             : fd % 3 == 1 ? "pipe:[" + std::to_string(30000 + fd) + "]"
                                           : "/usr/lib/locale/C.utf8/LC_CTYPE";
        fs::create_symlink(target, dir / "fd" / std::to_string(fd));
        writeFile(dir / "fdinfo" / std::to_string(fd), "pos:\t0\nflags:\t02000002\nmnt_id:\t24\nino:\t5\n");
      }
      if (p % kDrmEvery != 0) continue;
      std::string info =
          "pos:\t0\nflags:\t02100002\nmnt_id:\t25\nino:\t1030\ndrm-driver:\ti915\n"
          "drm-pdev:\t0000:00:02.0\ndrm-client-id:\t" +
          std::to_string(p) +
          "\ndrm-engine-render:\t123456789 ns\ndrm-engine-copy:\t0 ns\n"
          "drm-engine-video:\t1000 ns\ndrm-engine-capacity-video:\t2\n"
          "drm-engine-video-enhance:\t0 ns\n";
      for (int fd : {kFdsPerProc, kFdsPerProc + 1}) {
        fs::create_symlink("/dev/dri/renderD128", dir / "fd" / std::to_string(fd));
        writeFile(dir / "fdinfo" / std::to_string(fd), info);
      }
    }
  }
  ~Tree() { fs::remove_all(root_); }

  KernelRoots roots() const {
    KernelRoots r;
    r.proc = (root_ / "proc").string();
    r.sys = (root_ / "sys").string();
    return r;
  }

 private:
  fs::path root_;
};

void BM_FullScan(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  GpuSampler s(tree.roots());
  Clock::time_point now{};
  for (auto _ : state) {
    now += std::chrono::seconds(11);  // every call is due for a full walk
    benchmark::DoNotOptimize(s.Sample(now));
  }
}
BENCHMARK(BM_FullScan)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_FullScanFollowingLinks(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  GpuSampler s(tree.roots(), tarvik::ListDir);
  Clock::time_point now{};
  for (auto _ : state) {
    now += std::chrono::seconds(11);
    benchmark::DoNotOptimize(s.Sample(now));
  }
}
BENCHMARK(BM_FullScanFollowingLinks)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_CachedScan(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  GpuSampler s(tree.roots());
  Clock::time_point now{};
  s.Sample(now);  // the full walk that fills the cache
  for (auto _ : state) {
    now += std::chrono::microseconds(1);  // stays within the 10 s between full walks
    benchmark::DoNotOptimize(s.Sample(now));
  }
}
BENCHMARK(BM_CachedScan)->Arg(300)->Unit(benchmark::kMicrosecond);

// The full walk over this machine's own /proc (the generated card is still needed, or Sample would stop
// before the walk). Figures depend on what runs here; the counter gives the number of processes.
void BM_FullScanLiveProc(benchmark::State& state) {
  Tree tree(0);
  KernelRoots roots = tree.roots();
  roots.proc = "/proc";
  GpuSampler s(roots);
  Clock::time_point now{};
  for (auto _ : state) {
    now += std::chrono::seconds(11);
    benchmark::DoNotOptimize(s.Sample(now));
  }
  int procs = 0;
  for (const auto& e : fs::directory_iterator("/proc"))
    procs += std::isdigit(e.path().filename().string()[0]) ? 1 : 0;
  state.counters["procs"] = procs;
}
BENCHMARK(BM_FullScanLiveProc)->Unit(benchmark::kMicrosecond);

}  // namespace
