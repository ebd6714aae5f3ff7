// The collector: owns the running metrics record and the previous counter readings from which rates are
// worked out. Each Sample call refreshes the groups of its mask by reading /proc, /sys and /etc (through
// the readers of this folder and the GPU sampler), copies the Mihomo summary in, and returns a copy of the
// whole record. Thread-safe: `mu_` serialises Sample calls and is held for the whole call; the only lock
// taken inside it is the Mihomo client's, for the snapshot copy.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "collect/cpu_linux.h"
#include "collect/disk_linux.h"
#include "collect/gpu_linux.h"
#include "collect/host_linux.h"
#include "collect/kernel_file.h"
#include "collect/kernel_roots.h"
#include "collect/metrics.h"
#include "collect/net_linux.h"

namespace tarvik::collect {

class Mihomo;

// The moment of a sample, on two clocks: `wall` gives the record's timestamp, `mono` measures the intervals
// behind rates, so a clock change never produces a negative or huge rate.
struct Instant {
  Clock::time_point mono;
  std::chrono::system_clock::time_point wall;

  static Instant Now() { return Instant{Clock::now(), std::chrono::system_clock::now()}; }
};

// Something that produces metrics records: the collector, or a fake in tests of its users.
class Sampler {
 public:
  virtual ~Sampler();
  // A copy of the running record with the groups of `mask` refreshed at `now`, or the error of a source
  // that must not be missing.
  virtual Result<Metrics> Sample(Instant now, Group mask) = 0;
};

struct Options {
  // Report every interface that is up, not only the interesting ones.
  bool allIfaces = false;
  // Source of the proxy summary; may be null. Must outlive the collector.
  collect::Mihomo* mihomo = nullptr;
  // Path of an external GPU query tool; kept for the command line, read by nothing on Linux.
  std::string nvidiaSMI;
  KernelRoots roots;
  // Filesystem statistics for the mounts reader; empty means statfs(2).
  StatFsFn statFs;
  // Host name for the host record; empty means gethostname(2).
  HostNameFn hostName;
};

class Collector : public Sampler {
 public:
  // Reads the processor model and discovers the GPU cards once; cards that appear later are not seen.
  explicit Collector(Options opts);

  // Refreshes, in this order: ts, host, cpu, mem, mounts, disk rates, net, battery, gpu, then the Mihomo
  // summary when the client's latest poll was good, whatever the mask (bits above 0x80 are ignored).
  // Returns a copy of the record. Errors: the operating system's error when <proc>/stat (with GroupCPU) or
  // <proc>/meminfo (with GroupMem) cannot be read; what was refreshed before the failing step stays in the
  // running record, but no record is returned.
  Result<Metrics> Sample(Instant now, Group mask) EXCLUDES(mu_) override;

 private:
  Result<void> sampleCPU(Clock::time_point now) REQUIRES(mu_);
  void sampleDisk(Clock::time_point now) REQUIRES(mu_);
  void sampleNet(Clock::time_point now) REQUIRES(mu_);

  Mutex mu_;
  const Options opts_;
  cpuTimes prevCPU_ GUARDED_BY(mu_);
  std::vector<cpuTimes> prevPer_ GUARDED_BY(mu_);
  diskCounters prevDisk_ GUARDED_BY(mu_);
  NetReading prevNet_ GUARDED_BY(mu_);
  bool cpuStarted_ GUARDED_BY(mu_) = false;
  bool diskStarted_ GUARDED_BY(mu_) = false;
  bool netStarted_ GUARDED_BY(mu_) = false;
  Clock::time_point prevDiskTime_ GUARDED_BY(mu_);
  Clock::time_point prevNetTime_ GUARDED_BY(mu_);
  Metrics last_ GUARDED_BY(mu_);
  // The files read on most samples, kept open between them (see KernelFile).
  KernelFile procStat_ GUARDED_BY(mu_);
  KernelFile meminfo_ GUARDED_BY(mu_);
  KernelFile diskstats_ GUARDED_BY(mu_);
  KernelFile netDev_ GUARDED_BY(mu_);
  std::vector<KernelFile> curFreq_ GUARDED_BY(mu_);  // scaling_cur_freq of cpu0, cpu1, …
  CpuTempSource cpuTemp_ GUARDED_BY(mu_);
  GpuSampler gpu_ GUARDED_BY(mu_);
  collect::Mihomo* const mihomo_;
  const std::string cpuModel_;
};

// A new collector for `opts`; never fails.
std::unique_ptr<Collector> New(Options opts);

}  // namespace tarvik::collect
