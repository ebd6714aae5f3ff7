#include "collect/gpu_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tarvik::collect {
namespace {

// A full walk of every process's descriptors costs one readlink per open descriptor on the machine, so it
// runs at most this often; in between only processes already known to hold GPU descriptors are looked at.
constexpr auto kFullScanEvery = std::chrono::seconds(10);

std::string_view lastElem(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

std::optional<int64_t> readIntAttr(const std::string& path) {
  auto text = ReadAttr(path);
  if (!text) return std::nullopt;
  return ParseInt(TrimSpace(*text));
}

std::optional<uint64_t> readUintAttr(const std::string& path) {
  auto text = ReadAttr(path);
  if (!text) return std::nullopt;
  return ParseUint(TrimSpace(*text));
}

// A clock file counts only when it holds an integer above 0: an idle i915 GT reports 0 in
// gt_act_freq_mhz while it sleeps in RC6, and the requested clock is then the better answer.
std::optional<double> readMHz(const std::string& path) {
  auto v = readIntAttr(path);
  if (!v || *v <= 0) return std::nullopt;
  return static_cast<double>(*v);
}

template <typename Map>
uint64_t valueOr0(const Map* m, const std::string& key) {
  if (m == nullptr) return 0;
  auto it = m->find(key);
  return it == m->end() ? 0 : it->second;
}

double clampPct(double v) { return std::clamp(v, 0.0, 100.0); }

// Lists `dir` without following links and in directory order. The entries of <proc>/<pid>/fd are links
// to whatever each process has open; a stat through them (as ListDir does to type links) can block on a
// hung network or FUSE mount and costs a syscall per descriptor, while the walk needs only the names and
// the entries' own types.
Result<std::vector<DirEntry>> listNoFollow(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return ErrnoError("open", dir, errno);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return ErrnoError("readdirent", dir, errno);
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), isDir});
  }
}

}  // namespace

GpuSampler::GpuSampler(const KernelRoots& roots, ListDirFn listDir)
    : roots_(roots), listDir_(listDir ? std::move(listDir) : ListDirFn(listNoFollow)) {
  cards_ = discoverCards();
}

std::vector<GpuSampler::GpuCard> GpuSampler::discoverCards() const {
  std::vector<GpuCard> cards;
  for (const std::string& entry : Glob(roots_.sys + "/class/drm/card*")) {
    // Connectors (card0-HDMI-A-1, card1-DP-2) live beside the cards; their names always hold a '-'.
    if (lastElem(entry).find('-') != std::string_view::npos) continue;
    auto driver = ReadLink(entry + "/device/driver");
    auto device = ReadLink(entry + "/device");
    if (!driver || !device) continue;
    GpuCard c;
    c.card = entry;
    c.driver = std::string(lastElem(*driver));
    c.pdev = std::string(lastElem(*device));
    c.name = gpuName(c.card, c.driver);
    cards.push_back(std::move(c));
  }
  return cards;
}

std::string GpuSampler::gpuName(const std::string& card, const std::string& driver) const {
  auto raw = ReadAttr(card + "/device/vendor");
  if (!raw) return driver;
  // The kernel writes PCI vendor ids as "0x%04x"; the comparison is exact, so any other spelling
  // falls back to the driver name.
  std::string_view vendor = TrimSpace(*raw);
  if (vendor == "0x10de") return "NVIDIA";
  if (vendor == "0x8086") return "Intel Graphics";
  if (vendor == "0x1002" || vendor == "0x1022") return "AMD Radeon";
  return driver;
}

void GpuSampler::readFreq(GPUInfo& g, const GpuCard& c) const {
  // i915 publishes the GT clocks in the card directory.
  for (const char* file : {"/gt_act_freq_mhz", "/gt_cur_freq_mhz"}) {
    if (auto v = readMHz(c.card + file)) {
      g.freqMHz = v;
      break;
    }
  }
  if (auto v = readMHz(c.card + "/gt_max_freq_mhz")) g.maxMHz = v;
  if (g.freqMHz) return;

  // xe publishes them per tile and GT below the PCI device; the first GT (the primary one) is reported.
  auto tiles = Glob(c.card + "/device/tile*/gt*/freq0/act_freq");
  if (!tiles.empty()) {
    g.freqMHz = readMHz(tiles.front());
    if (auto v = readMHz(std::string(dirOf(tiles.front())) + "/max_freq")) g.maxMHz = v;
  }
  if (g.freqMHz) return;

  // amdgpu lists its shader clock levels, one per line ("1: 1800Mhz *"); the active one is marked '*'.
  auto levels = ReadAttr(c.card + "/device/pp_dpm_sclk");
  if (!levels) return;
  for (std::string_view line : Split(TrimSpace(*levels), '\n')) {
    if (line.empty() || line.back() != '*') continue;
    for (std::string_view field : Fields(line)) {
      if (!EndsWith(field, "Mhz") && !EndsWith(field, "MHz")) continue;
      field.remove_suffix(3);
      g.freqMHz = ParseFloat(field).value_or(0);
    }
  }
}

void GpuSampler::readTemp(GPUInfo& g, const GpuCard& c) const {
  auto inputs = Glob(c.card + "/device/hwmon/hwmon*/temp1_input");
  if (inputs.empty()) return;
  if (auto milli = readIntAttr(inputs.front())) g.tempC = static_cast<double>(*milli) / 1000;
}

void GpuSampler::readVRAM(GPUInfo& g, const GpuCard& c) const {
  auto used = readUintAttr(c.card + "/device/mem_info_vram_used");
  auto total = readUintAttr(c.card + "/device/mem_info_vram_total");
  if (!used || !total || *total == 0) return;
  g.memUsed = used;
  g.memTotal = total;
}

std::vector<GPUInfo> GpuSampler::Sample(Clock::time_point now) {
  if (cards_.empty()) return {};
  Scan scan = scanDRMClients(now);

  const bool first = !prevT_.has_value();
  const int64_t elapsedNs =
      first ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now - *prevT_).count();
  prevT_ = now;

  std::vector<GPUInfo> out;
  out.reserve(cards_.size());
  for (const GpuCard& c : cards_) {
    GPUInfo g;
    g.name = c.name;
    g.driver = c.driver;
    readFreq(g, c);
    readTemp(g, c);
    readVRAM(g, c);
    if (auto busy = readIntAttr(c.card + "/device/gpu_busy_percent")) {
      g.busyPct = clampPct(static_cast<double>(*busy));
    }

    auto cur = scan.cur.find(c.pdev);
    if (cur != scan.cur.end()) {
      if (!first && elapsedNs > 0) {
        auto prevIt = prev_.find(c.pdev);
        auto freshIt = scan.fresh.find(c.pdev);
        const EngineSums* prev = prevIt == prev_.end() ? nullptr : &prevIt->second;
        const EngineSums* fresh = freshIt == scan.fresh.end() ? nullptr : &freshIt->second;
        // Time the engines ran during this interval. Clients new to this scan are taken out, because
        // their counters hold their whole lifetime; a client that went away lowers the sum, and the
        // delta then floors at 0 instead of wrapping.
        auto delta = [&](const std::string& engine) -> double {
          uint64_t after = valueOr0(&cur->second, engine);
          uint64_t before = valueOr0(prev, engine) + valueOr0(fresh, engine);
          return after > before ? static_cast<double>(after - before) : 0.0;
        };
        const double elapsed = static_cast<double>(elapsedNs);
        // Engines with several instances (drm-engine-capacity above 1) can run longer than the interval.
        if (!g.busyPct) g.busyPct = clampPct((delta("render") + delta("compute")) / elapsed * 100);
        g.videoPct = clampPct((delta("video") + delta("video-enhance")) / elapsed * 100);
      }
      prev_[c.pdev] = cur->second;
    }
    out.push_back(std::move(g));
  }
  return out;
}

GpuSampler::Scan GpuSampler::scanDRMClients(Clock::time_point now) {
  Scan scan;
  if (lastFull_ && now - *lastFull_ < kFullScanEvery) {
    fdCache_ = cachedScan(scan);
  } else {
    lastFull_ = now;
    fdCache_ = fullScan(scan);
  }
  prevSeen_ = std::move(scan.seen);
  return scan;
}

GpuSampler::FdCache GpuSampler::fullScan(Scan& scan) {
  auto entries = listDir_(roots_.proc);
  if (!entries) return fdCache_;
  FdCache next;
  for (const DirEntry& e : *entries) {
    if (!e.isDir || e.name.empty() || e.name[0] < '0' || e.name[0] > '9') continue;
    if (auto fds = rescanProc(e.name, scan)) next.emplace(e.name, std::move(*fds));
  }
  return next;
}

GpuSampler::FdCache GpuSampler::cachedScan(Scan& scan) {
  FdCache next;
  for (const auto& [pid, fds] : fdCache_) {
    const std::string procDir = roots_.proc + "/" + pid;
    auto listed = listDir_(procDir + "/fd");
    if (!listed) continue;  // the process has ended
    if (listed->size() == fds.fdCount) {
      // Same number of descriptors: assume the same ones and only re-read their counters. A descriptor
      // swapped for another is noticed by the next full scan.
      for (const std::string& fd : fds.drm) parseFdinfo(procDir + "/fdinfo/" + fd, scan);
      next.emplace(pid, fds);
    } else if (auto rescanned = rescanProc(pid, scan, &*listed)) {
      next.emplace(pid, std::move(*rescanned));
    }
  }
  return next;
}

std::optional<GpuSampler::ProcFds> GpuSampler::rescanProc(const std::string& pid, Scan& scan,
                                                          const std::vector<DirEntry>* listed) {
  const std::string procDir = roots_.proc + "/" + pid;
  std::vector<DirEntry> own;
  if (listed == nullptr) {
    auto r = listDir_(procDir + "/fd");
    if (!r) return std::nullopt;
    own = std::move(*r);
    listed = &own;
  }
  ProcFds fds;
  for (const DirEntry& e : *listed) {
    auto target = ReadLink(procDir + "/fd/" + e.name);
    if (!target || !StartsWith(*target, "/dev/dri/")) continue;
    if (parseFdinfo(procDir + "/fdinfo/" + e.name, scan)) fds.drm.push_back(e.name);
  }
  if (fds.drm.empty()) return std::nullopt;
  fds.fdCount = listed->size();
  return fds;
}

bool GpuSampler::parseFdinfo(const std::string& path, Scan& scan) const {
  auto text = ReadFile(path);
  if (!text) return false;

  std::string_view pdev, clientID;
  EngineSums engines;
  for (std::string_view line : EachLine(*text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "drm-pdev") {
      pdev = value;
    } else if (key == "drm-client-id") {
      clientID = value;
    } else if (StartsWith(key, "drm-engine-") && EndsWith(value, " ns")) {
      // Busy time in "<n> ns"; drm-engine-capacity-* and other forms are not times.
      key.remove_prefix(std::string_view("drm-engine-").size());
      value.remove_suffix(3);
      engines[std::string(key)] = ParseUint(value).value_or(0);
    }
  }
  if (pdev.empty() || clientID.empty() || engines.empty()) return false;

  // One client may be reached through several descriptors (dup, fork, descriptor passing), in one
  // process or in several; its counters are the client's, so they count once.
  std::string key = std::string(pdev) + "/" + std::string(clientID);
  if (scan.seen.contains(key)) return true;
  const bool isFresh = !prevSeen_.contains(key);
  scan.seen.insert(key);
  EngineSums& cur = scan.cur[std::string(pdev)];
  for (const auto& [engine, ns] : engines) cur[engine] += ns;
  if (isFresh) {
    EngineSums& fresh = scan.fresh[std::string(pdev)];
    for (const auto& [engine, ns] : engines) fresh[engine] += ns;
  }
  return true;
}

}  // namespace tarvik::collect
