// GPU sampler: one GPUInfo per DRM card (<sys>/class/drm/cardN), with clock, temperature and video memory
// from the card's sysfs files, and load from the driver's busy file or from the per-client engine time
// counters the DRM drivers publish in <proc>/<pid>/fdinfo of open device descriptors (kernel document
// drm-usage-stats). Processes holding GPU descriptors are cached, so all of <proc> is walked at most once
// every 10 seconds. Not thread-safe: the owner (the collector) serialises every call under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/file_io.h"
#include "base/result.h"
#include "collect/kernel_roots.h"
#include "collect/metrics.h"

namespace tarvik::collect {

class GpuSampler {
 public:
  // How the sampler lists the directories of the process walk (<proc> and each <proc>/<pid>/fd); `isDir`
  // must not follow links. Tests substitute a recording lister.
  using ListDirFn = std::function<Result<std::vector<DirEntry>>(const std::string& dir)>;

  // Discovers the cards once, under `roots.sys`; cards that appear later are not seen. Processes are
  // looked up under `roots.proc`, listed by `listDir` (empty: a plain readdir that never follows links).
  // Never fails: unreadable cards are skipped.
  explicit GpuSampler(const KernelRoots& roots, ListDirFn listDir = nullptr);

  // One entry per card in discovery order, or an empty list when there are no cards (then nothing else is
  // read). `now` is a monotonic time; engine-based load needs two calls with `now` increasing, so the
  // first call reports only what the cards' own files give. Unreadable files leave fields absent.
  std::vector<GPUInfo> Sample(Clock::time_point now);

 private:
  using EngineSums = std::map<std::string, uint64_t>;              // engine name -> nanoseconds
  using DeviceSums = std::unordered_map<std::string, EngineSums>;  // PCI device name -> engines

  struct GpuCard {
    std::string card;    // the card's directory under <sys>/class/drm
    std::string pdev;    // PCI device name, e.g. 0000:03:00.0
    std::string driver;  // kernel driver name
    std::string name;    // label from gpuName
  };
  struct ProcFds {
    size_t fdCount = 0;            // entries of the descriptor directory when it was last listed in full
    std::vector<std::string> drm;  // descriptor names that point into /dev/dri/ and carry engine counters
  };
  // The working tables of one scan, made new on every scan.
  struct Scan {
    DeviceSums cur;                        // summed over the distinct clients found
    DeviceSums fresh;                      // the same, over clients that were not seen by the previous scan
    std::unordered_set<std::string> seen;  // client keys "<pdev>/<client id>"
  };
  using FdCache = std::unordered_map<std::string, ProcFds>;  // process id text -> its GPU descriptors

  std::vector<GpuCard> discoverCards() const;
  std::string gpuName(const std::string& card, const std::string& driver) const;
  void readFreq(GPUInfo& g, const GpuCard& c) const;
  void readTemp(GPUInfo& g, const GpuCard& c) const;
  void readVRAM(GPUInfo& g, const GpuCard& c) const;

  Scan scanDRMClients(Clock::time_point now);
  FdCache fullScan(Scan& scan);
  FdCache cachedScan(Scan& scan);
  // The descriptor count and GPU descriptor names of `pid`, or nullopt when it holds none. `listed` is the
  // process's descriptor listing when the caller already has it.
  std::optional<ProcFds> rescanProc(const std::string& pid, Scan& scan,
                                    const std::vector<DirEntry>* listed = nullptr);
  bool parseFdinfo(const std::string& path, Scan& scan) const;

  KernelRoots roots_;
  ListDirFn listDir_;
  std::vector<GpuCard> cards_;
  std::unordered_map<std::string, EngineSums> prev_;  // engine sums of the last scan that saw the device
  std::optional<Clock::time_point> prevT_;            // time of the previous Sample call
  FdCache fdCache_;
  std::unordered_set<std::string> prevSeen_;   // client keys counted by the previous scan
  std::optional<Clock::time_point> lastFull_;  // time of the last full walk of <proc>
};

}  // namespace tarvik::collect
