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
inline constexpr Group GroupCPU = 0x01;
inline constexpr Group GroupMem = 0x02;
inline constexpr Group GroupDisk = 0x04;
inline constexpr Group GroupNet = 0x08;
inline constexpr Group GroupGPU = 0x10;
inline constexpr Group GroupMounts = 0x20;
inline constexpr Group GroupBattery = 0x40;
inline constexpr Group GroupHost = 0x80;
inline constexpr Group GroupAll = 255;

struct HostInfo {
  std::string Name;
  std::string Kernel;
  std::string Distro;
  int64_t UptimeSec = 0;
  std::array<double, 3> Load{};
  uint64_t Procs = 0;
};
constexpr auto JsonFields(const HostInfo*) {
  using namespace json;
  return std::tuple{F("name", &HostInfo::Name), F("kernel", &HostInfo::Kernel),
                    F("distro", &HostInfo::Distro, kOmitEmpty), F("uptime", &HostInfo::UptimeSec),
                    F("load", &HostInfo::Load), F("procs", &HostInfo::Procs)};
}

struct CPUInfo {
  std::string Model;
  double Usage = 0;
  std::vector<double> Cores;
  std::vector<double> FreqMHz;
  std::optional<double> TempC;
};
constexpr auto JsonFields(const CPUInfo*) {
  using namespace json;
  return std::tuple{F("model", &CPUInfo::Model), F("usage", &CPUInfo::Usage), F("cores", &CPUInfo::Cores),
                    F("freq", &CPUInfo::FreqMHz, kOmitEmpty), F("temp", &CPUInfo::TempC, kOmitEmpty)};
}

struct MemInfo {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Available = 0;
  uint64_t Cached = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
};
constexpr auto JsonFields(const MemInfo*) {
  using namespace json;
  return std::tuple{F("total", &MemInfo::Total),         F("used", &MemInfo::Used),
                    F("avail", &MemInfo::Available),     F("cached", &MemInfo::Cached),
                    F("swapTotal", &MemInfo::SwapTotal), F("swapUsed", &MemInfo::SwapUsed)};
}

struct MountInfo {
  std::string Path;
  std::string Device;
  std::string FSType;
  uint64_t Total = 0;
  uint64_t Used = 0;
};
constexpr auto JsonFields(const MountInfo*) {
  using namespace json;
  return std::tuple{F("path", &MountInfo::Path), F("dev", &MountInfo::Device), F("fs", &MountInfo::FSType),
                    F("total", &MountInfo::Total), F("used", &MountInfo::Used)};
}

struct DiskInfo {
  std::vector<MountInfo> Mounts;
  double ReadBps = 0;
  double WriteBps = 0;
};
constexpr auto JsonFields(const DiskInfo*) {
  using namespace json;
  return std::tuple{F("mounts", &DiskInfo::Mounts), F("readBps", &DiskInfo::ReadBps),
                    F("writeBps", &DiskInfo::WriteBps)};
}

struct IfaceIO {
  std::string Name;
  double RxBps = 0;
  double TxBps = 0;
  uint64_t RxTotal = 0;
  uint64_t TxTotal = 0;
};
constexpr auto JsonFields(const IfaceIO*) {
  using namespace json;
  return std::tuple{F("name", &IfaceIO::Name), F("rxBps", &IfaceIO::RxBps), F("txBps", &IfaceIO::TxBps),
                    F("rxTotal", &IfaceIO::RxTotal), F("txTotal", &IfaceIO::TxTotal)};
}

struct NetInfo {
  std::string Primary;
  std::vector<IfaceIO> Ifaces;
};
constexpr auto JsonFields(const NetInfo*) {
  using namespace json;
  return std::tuple{F("primary", &NetInfo::Primary, kOmitEmpty), F("ifaces", &NetInfo::Ifaces)};
}

struct BattInfo {
  int64_t Percent = 0;
  std::string Status;
  bool OnAC = false;
  std::optional<double> PowerW;
  std::optional<int64_t> SecsLeft;
  std::optional<int64_t> HealthPct;
};
constexpr auto JsonFields(const BattInfo*) {
  using namespace json;
  return std::tuple{F("pct", &BattInfo::Percent),
                    F("status", &BattInfo::Status),
                    F("ac", &BattInfo::OnAC),
                    F("powerW", &BattInfo::PowerW, kOmitEmpty),
                    F("secsLeft", &BattInfo::SecsLeft, kOmitEmpty),
                    F("healthPct", &BattInfo::HealthPct, kOmitEmpty)};
}

struct GPUInfo {
  std::string Name;
  std::string Driver;
  std::optional<double> BusyPct;
  std::optional<double> VideoPct;
  std::optional<double> FreqMHz;
  std::optional<double> MaxMHz;
  std::optional<double> TempC;
  std::optional<uint64_t> MemUsed;
  std::optional<uint64_t> MemTotal;
};
constexpr auto JsonFields(const GPUInfo*) {
  using namespace json;
  return std::tuple{F("name", &GPUInfo::Name),         F("driver", &GPUInfo::Driver),
                    F("busyPct", &GPUInfo::BusyPct),   F("videoPct", &GPUInfo::VideoPct),
                    F("freq", &GPUInfo::FreqMHz),      F("maxFreq", &GPUInfo::MaxMHz),
                    F("temp", &GPUInfo::TempC),        F("memUsed", &GPUInfo::MemUsed),
                    F("memTotal", &GPUInfo::MemTotal)};
}

struct ProxyGroup {
  std::string Name;
  std::string Type;
  std::string Now;
  int64_t N = 0;
};
constexpr auto JsonFields(const ProxyGroup*) {
  using namespace json;
  return std::tuple{F("name", &ProxyGroup::Name), F("type", &ProxyGroup::Type), F("now", &ProxyGroup::Now),
                    F("n", &ProxyGroup::N)};
}

struct MihomoInfo {
  std::string Mode;
  std::vector<ProxyGroup> Groups;
  int64_t Connections = 0;
  double UpBps = 0;
  double DownBps = 0;
  uint64_t UpTotal = 0;
  uint64_t DownTotal = 0;
};
constexpr auto JsonFields(const MihomoInfo*) {
  using namespace json;
  return std::tuple{F("mode", &MihomoInfo::Mode),       F("groups", &MihomoInfo::Groups),
                    F("conns", &MihomoInfo::Connections), F("upBps", &MihomoInfo::UpBps),
                    F("downBps", &MihomoInfo::DownBps), F("upTotal", &MihomoInfo::UpTotal),
                    F("downTotal", &MihomoInfo::DownTotal)};
}

struct Metrics {
  int64_t TS = 0;
  int64_t IntervalMS = 0;
  HostInfo Host;
  CPUInfo CPU;
  MemInfo Mem;
  DiskInfo Disk;
  NetInfo Net;
  std::optional<BattInfo> Batt;
  std::vector<GPUInfo> GPU;
  std::optional<MihomoInfo> Mihomo;
};
constexpr auto JsonFields(const Metrics*) {
  using namespace json;
  return std::tuple{F("ts", &Metrics::TS),           F("intervalMs", &Metrics::IntervalMS, kOmitEmpty),
                    F("host", &Metrics::Host),       F("cpu", &Metrics::CPU),
                    F("mem", &Metrics::Mem),         F("disk", &Metrics::Disk),
                    F("net", &Metrics::Net),         F("batt", &Metrics::Batt, kOmitEmpty),
                    F("gpu", &Metrics::GPU, kOmitEmpty), F("mihomo", &Metrics::Mihomo, kOmitEmpty)};
}

}  // namespace tarvik::collect
