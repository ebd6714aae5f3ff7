#include "collect/collector.h"

#include "collect/batt_linux.h"
#include "collect/mem_linux.h"
#include "collect/mihomo.h"

namespace tarvik::collect {

namespace {

// Seconds between two monotonic readings, as a float (whole seconds plus nanoseconds / 10^9).
double elapsedSeconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Bytes per second of a counter; a counter that did not grow (reset, wrap, re-created device) gives 0.
double rate(uint64_t before, uint64_t after, double secs) {
  return after > before ? static_cast<double>(after - before) / secs : 0;
}

}  // namespace

Sampler::~Sampler() = default;

Collector::Collector(Options opts)
    : opts_(std::move(opts)),
      procStat_(opts_.roots.proc + "/stat"),
      meminfo_(opts_.roots.proc + "/meminfo"),
      diskstats_(opts_.roots.proc + "/diskstats"),
      netDev_(opts_.roots.proc + "/net/dev"),
      gpu_(opts_.roots),
      mihomo_(opts_.mihomo),
      cpuModel_(CpuModel(opts_.roots)) {}

std::unique_ptr<Collector> New(Options opts) { return std::make_unique<Collector>(std::move(opts)); }

Result<Metrics> Collector::Sample(Instant now, Group mask) {
  MutexLock lock(mu_);
  last_.ts = std::chrono::floor<std::chrono::milliseconds>(now.wall.time_since_epoch()).count();
  if (mask & GroupHost) last_.host = ReadHost(opts_.roots, opts_.hostName);
  if (mask & GroupCPU) {
    if (auto r = sampleCPU(now.mono); !r) return r.error();
  }
  if (mask & GroupMem) {
    auto mem = ReadMem(meminfo_);
    if (!mem) return mem.error();
    last_.mem = *mem;
  }
  if (mask & GroupMounts) last_.disk.mounts = ReadMounts(opts_.roots, opts_.statFs);
  if (mask & GroupDisk) sampleDisk(now.mono);
  if (mask & GroupNet) sampleNet(now.mono);
  if (mask & GroupBattery) last_.batt = ReadBattery(opts_.roots);
  if (mask & GroupGPU) last_.gpu = gpu_.Sample(now.mono);
  if (mihomo_ != nullptr) {
    // The client copies its summary under its own lock; a failed poll keeps the last good summary here.
    auto [info, good] = mihomo_->Snapshot();
    if (good) last_.mihomo = std::move(info);
  }
  return last_;
}

Result<void> Collector::sampleCPU(Clock::time_point now) {
  auto times = ReadCPUTimes(procStat_);
  if (!times) return times.error();
  std::vector<double> cores(times->per.size(), 0.0);
  if (cpuStarted_) {
    last_.cpu.usage = BusyShare(prevCPU_, times->all);
    // CPUs are matched by position; one that came online since the previous sample has no partner and
    // shows 0 until the next one.
    for (size_t i = 0; i < cores.size() && i < prevPer_.size(); i++) {
      cores[i] = BusyShare(prevPer_[i], times->per[i]);
    }
  }
  last_.cpu.model = cpuModel_;
  last_.cpu.cores = std::move(cores);
  prevCPU_ = times->all;
  prevPer_ = std::move(times->per);
  last_.cpu.freqMHz = CpuFreqs(opts_.roots, prevPer_.size(), curFreq_);
  last_.cpu.tempC = cpuTemp_.Read(opts_.roots, now);
  cpuStarted_ = true;
  return Ok();
}

void Collector::sampleDisk(Clock::time_point now) {
  diskCounters c = ReadDiskCounters(opts_.roots, diskstats_);
  double secs = elapsedSeconds(prevDiskTime_, now);
  if (diskStarted_ && secs > 0) {
    last_.disk.readBps = rate(prevDisk_.readBytes, c.readBytes, secs);
    last_.disk.writeBps = rate(prevDisk_.writeBytes, c.writeBytes, secs);
  }
  prevDisk_ = c;
  prevDiskTime_ = now;
  diskStarted_ = true;
}

void Collector::sampleNet(Clock::time_point now) {
  std::optional<NetReading> reading = ReadNetCounters(opts_.roots, opts_.allIfaces, netDev_);
  double secs = elapsedSeconds(prevNetTime_, now);
  bool haveRates = netStarted_ && secs > 0;
  NetInfo net;
  double best = -1;
  std::optional<bool> primaryPhysical;  // looked up only when a tie needs it
  if (reading) {
    // The map visits names in ascending byte order, so the list comes out sorted and ties for the primary
    // go to the first name.
    for (const auto& [name, c] : *reading) {
      IfaceIO io{name, 0, 0, c.rx, c.tx};
      if (auto prev = prevNet_.find(name); haveRates && prev != prevNet_.end()) {
        io.rxBps = rate(prev->second.rx, c.rx, secs);
        io.txBps = rate(prev->second.tx, c.tx, secs);
      }
      double sum = io.rxBps + io.txBps;
      // The busiest interface is the primary; between equally busy ones a physical one wins, which on the
      // first sample (all rates 0) picks the wired or wireless card over tunnels and bridges.
      if (sum > best) {
        best = sum;
        net.primary = name;
        primaryPhysical.reset();
      } else if (sum == best && IsPhysical(opts_.roots, name)) {
        if (!primaryPhysical) primaryPhysical = IsPhysical(opts_.roots, net.primary);
        if (!*primaryPhysical) {
          net.primary = name;
          primaryPhysical = true;
        }
      }
      net.ifaces.push_back(std::move(io));
    }
  }
  last_.net = std::move(net);
  prevNet_ = reading ? std::move(*reading) : NetReading{};
  prevNetTime_ = now;
  netStarted_ = true;
}

}  // namespace tarvik::collect
