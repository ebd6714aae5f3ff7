// The metrics record: one value describing the machine at a moment, and the Group bits that say which of
// its parts a sample refreshes. Plain value types; each declares its JSON form once (key order, omitted
// members, optional values) for the writer in base/json.h. Lists are never changed after they are put into
// a record, so copies may share them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace tarvik::collect {

using Group = uint16_t;
// Each group has a bit of its own, so sets of groups are joined with | and tested with &.
inline constexpr Group GroupCPU = 0x01;
inline constexpr Group GroupMem = 0x02;
inline constexpr Group GroupDisk = 0x04;
inline constexpr Group GroupNet = 0x08;
inline constexpr Group GroupGPU = 0x10;
inline constexpr Group GroupMounts = 0x20;
inline constexpr Group GroupBattery = 0x40;
inline constexpr Group GroupHost = 0x80;
// The sum of the eight bits above: 1 + 2 + 4 + 8 + 16 + 32 + 64 + 128 = 255. A further group would
// take 0x100, which still fits the 16-bit type, and this value would have to grow with it.
inline constexpr Group GroupAll = 255;

// Members are filled by position in places, such as metrics_test.cc, so changing their order here
// silently changes what such initialisers mean wherever the types still convert. The same holds
// for the other records below.
struct HostInfo {
  std::string name;
  std::string kernel;
  std::string distro;
  int64_t uptimeSec = 0;
  std::array<double, 3> load{};
  // The number after the slash in /proc/loadavg, which counts threads as well as processes:
  // "3/812" gives 812.
  uint64_t procs = 0;
};
// The unnamed pointer only selects the overload for its type; no object is read through it. The
// order of the tuple is the order of the keys in the output.
constexpr auto JsonFields(const HostInfo*) {
  using namespace json;
  // An empty distro drops its key, while an empty name or kernel is still written as "".
  return std::tuple{F("name", &HostInfo::name), F("kernel", &HostInfo::kernel),
                    F("distro", &HostInfo::distro, kOmitEmpty), F("uptime", &HostInfo::uptimeSec),
                    F("load", &HostInfo::load), F("procs", &HostInfo::procs)};
}

struct CPUInfo {
  std::string model;
  double usage = 0;
  std::vector<double> cores;
  std::vector<double> freqMHz;
  std::optional<double> tempC;
};
constexpr auto JsonFields(const CPUInfo*) {
  using namespace json;
  // An empty core list is written as null, whereas an empty frequency list or an unset temperature
  // leaves its key out.
  return std::tuple{F("model", &CPUInfo::model), F("usage", &CPUInfo::usage), F("cores", &CPUInfo::cores),
                    F("freq", &CPUInfo::freqMHz, kOmitEmpty), F("temp", &CPUInfo::tempC, kOmitEmpty)};
}

// Amounts are in bytes. As ParseMeminfo fills it, used is total minus available, not total minus
// free, so memory the kernel can reclaim does not count as used.
struct MemInfo {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t available = 0;
  uint64_t cached = 0;
  uint64_t swapTotal = 0;
  uint64_t swapUsed = 0;
};
constexpr auto JsonFields(const MemInfo*) {
  using namespace json;
  return std::tuple{F("total", &MemInfo::total),         F("used", &MemInfo::used),
                    F("avail", &MemInfo::available),     F("cached", &MemInfo::cached),
                    F("swapTotal", &MemInfo::swapTotal), F("swapUsed", &MemInfo::swapUsed)};
}

struct MountInfo {
  std::string path;
  std::string device;
  std::string fsType;
  uint64_t total = 0;
  uint64_t used = 0;
};
constexpr auto JsonFields(const MountInfo*) {
  using namespace json;
  // The keys are separate from the member names (dev for device, fs for fsType), so a member can
  // be renamed without changing the output, but changing a key breaks whoever reads it.
  return std::tuple{F("path", &MountInfo::path), F("dev", &MountInfo::device), F("fs", &MountInfo::fsType),
                    F("total", &MountInfo::total), F("used", &MountInfo::used)};
}

// The two rates belong to the record as a whole; a mount carries sizes only.
struct DiskInfo {
  std::vector<MountInfo> mounts;
  double readBps = 0;
  double writeBps = 0;
};
constexpr auto JsonFields(const DiskInfo*) {
  using namespace json;
  return std::tuple{F("mounts", &DiskInfo::mounts), F("readBps", &DiskInfo::readBps),
                    F("writeBps", &DiskInfo::writeBps)};
}

// Rates may be fractions, such as 0.25, and are doubles. Totals are 64-bit integers, because a
// double can no longer hold every whole number above 2^53.
struct IfaceIO {
  std::string name;
  double rxBps = 0;
  double txBps = 0;
  uint64_t rxTotal = 0;
  uint64_t txTotal = 0;
};
constexpr auto JsonFields(const IfaceIO*) {
  using namespace json;
  return std::tuple{F("name", &IfaceIO::name), F("rxBps", &IfaceIO::rxBps), F("txBps", &IfaceIO::txBps),
                    F("rxTotal", &IfaceIO::rxTotal), F("txTotal", &IfaceIO::txTotal)};
}

struct NetInfo {
  std::string primary;
  std::vector<IfaceIO> ifaces;
};
constexpr auto JsonFields(const NetInfo*) {
  using namespace json;
  // With no primary interface named the key is left out, but the interface list is always written,
  // as null when empty.
  return std::tuple{F("primary", &NetInfo::primary, kOmitEmpty), F("ifaces", &NetInfo::ifaces)};
}

struct BattInfo {
  int64_t percent = 0;
  std::string status;
  bool onAC = false;
  // An unset optional means the value is not known, which differs from 0: healthPct holding 0 is
  // written as 0, while an unset secsLeft drops its key.
  std::optional<double> powerW;
  std::optional<int64_t> secsLeft;
  std::optional<int64_t> healthPct;
};
constexpr auto JsonFields(const BattInfo*) {
  using namespace json;
  return std::tuple{F("pct", &BattInfo::percent),
                    F("status", &BattInfo::status),
                    F("ac", &BattInfo::onAC),
                    F("powerW", &BattInfo::powerW, kOmitEmpty),
                    F("secsLeft", &BattInfo::secsLeft, kOmitEmpty),
                    F("healthPct", &BattInfo::healthPct, kOmitEmpty)};
}

// Only the two texts are plain members. Readings are optional so that an idle GPU (busyPct 0) can
// be told from one whose load is unknown.
struct GPUInfo {
  std::string name;
  std::string driver;
  std::optional<double> busyPct;
  std::optional<double> videoPct;
  std::optional<double> freqMHz;
  std::optional<double> maxMHz;
  std::optional<double> tempC;
  std::optional<uint64_t> memUsed;
  std::optional<uint64_t> memTotal;
};
constexpr auto JsonFields(const GPUInfo*) {
  using namespace json;
  // Unset readings are left out here even without kOmitEmpty: with just busyPct 0 and memTotal
  // set, metrics_test.cc expects those two keys after name and driver and no others.
  return std::tuple{F("name", &GPUInfo::name),         F("driver", &GPUInfo::driver),
                    F("busyPct", &GPUInfo::busyPct),   F("videoPct", &GPUInfo::videoPct),
                    F("freq", &GPUInfo::freqMHz),      F("maxFreq", &GPUInfo::maxMHz),
                    F("temp", &GPUInfo::tempC),        F("memUsed", &GPUInfo::memUsed),
                    F("memTotal", &GPUInfo::memTotal)};
}

struct ProxyGroup {
  std::string name;
  std::string type;
  std::string now;
  int64_t n = 0;
};
constexpr auto JsonFields(const ProxyGroup*) {
  using namespace json;
  return std::tuple{F("name", &ProxyGroup::name), F("type", &ProxyGroup::type), F("now", &ProxyGroup::now),
                    F("n", &ProxyGroup::n)};
}

struct MihomoInfo {
  std::string mode;
  std::vector<ProxyGroup> groups;
  int64_t connections = 0;
  double upBps = 0;
  double downBps = 0;
  uint64_t upTotal = 0;
  uint64_t downTotal = 0;
};
constexpr auto JsonFields(const MihomoInfo*) {
  using namespace json;
  // No key is omitted, so a rate of 0 appears as 0. When there is nothing to report,
  // Metrics::mihomo is unset and the whole object is absent.
  return std::tuple{F("mode", &MihomoInfo::mode),       F("groups", &MihomoInfo::groups),
                    F("conns", &MihomoInfo::connections), F("upBps", &MihomoInfo::upBps),
                    F("downBps", &MihomoInfo::downBps), F("upTotal", &MihomoInfo::upTotal),
                    F("downTotal", &MihomoInfo::downTotal)};
}

// Host, CPU, memory, disk and network are plain members and appear in every record, even when they
// hold only zeros. Battery and Mihomo are optional, so their absence can be expressed.
struct Metrics {
  int64_t ts = 0;
  int64_t intervalMs = 0;
  HostInfo host;
  CPUInfo cpu;
  MemInfo mem;
  DiskInfo disk;
  NetInfo net;
  std::optional<BattInfo> batt;
  std::vector<GPUInfo> gpu;
  std::optional<MihomoInfo> mihomo;
};
constexpr auto JsonFields(const Metrics*) {
  using namespace json;
  // A default record goes straight from "ts" to "host", because an intervalMs of 0 is omitted, and
  // it ends after "net", because the last three parts are empty.
  return std::tuple{F("ts", &Metrics::ts),           F("intervalMs", &Metrics::intervalMs, kOmitEmpty),
                    F("host", &Metrics::host),       F("cpu", &Metrics::cpu),
                    F("mem", &Metrics::mem),         F("disk", &Metrics::disk),
                    F("net", &Metrics::net),         F("batt", &Metrics::batt, kOmitEmpty),
                    F("gpu", &Metrics::gpu, kOmitEmpty), F("mihomo", &Metrics::mihomo, kOmitEmpty)};
}

}  // namespace tarvik::collect
