#include "collect/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "collect/tree_for_test.h"

namespace tarvik::collect {
namespace {

using fixture::TempTree;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Sample times: `ms` after a fixed monotonic origin; the wall clock runs 1.7e12 ms ahead of it.
Instant at(int64_t ms) {
  auto d = std::chrono::milliseconds(ms);
  return Instant{Clock::time_point(1h + d), std::chrono::system_clock::time_point(1700000000000ms + d)};
}

Options optionsFor(const KernelRoots& roots) {
  Options o;
  o.roots = roots;
  o.hostName = [] { return std::string("thinkpad"); };
  o.statFs = [](const std::string& path) -> std::optional<FsStats> {
    static const std::map<std::string, FsStats> sizes{{"/", {4096, 250000000, 100000000}},
                                                      {"/boot/efi", {512, 1048576, 1000000}},
                                                      {"/media/alex/My Passport", {4096, 244190208, 200000000}},
                                                      {"/mnt/backup", {4096, 1000, 250}}};
    auto it = sizes.find(path);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

// The laptop fixture as it reads two seconds later: every CPU busier, a fifth CPU online, disks and the
// wireless card moved on, the tunnel's counters reset, and a new interface.
void advanceLaptop(const TempTree& t) {
  t.Write("proc/stat",
          "cpu  241420 1204 60433 4012387 3120 0 2411 0 0 0\n"
          "cpu0 60250 301 15201 1002940 812 0 1204 0 0 0\n"  // 200 ticks, 100 idle: 50 %
          "cpu1 59880 298 15180 1003150 790 0 402 0 0 0\n"   // 200 ticks, none idle: 100 %
          "cpu2 61210 305 15102 1003121 755 0 401 0 0 0\n"   // 200 ticks, all idle: 0 %
          "cpu3 60080 300 14950 1003176 763 0 404 0 0 0\n"   // 300 ticks, 100 idle
          "cpu4 10 0 10 100 0 0 0 0 0 0\n"
          "intr 9862135 0 9\nctxt 21458813\n");
  t.Write("proc/diskstats",
          " 259       0 nvme0n1 183024 41232 12305840 40211 402144 220301 33056312 301223 0 221400 352311 0 0 0 0 0 0\n"
          " 259       1 nvme0n1p1 312 1040 99999 70 2 0 99999 0 0 96 70 0 0 0 0 0 0\n"
          "   8       0 sda 4102 0 1048576 3304 210 0 8192 120 0 3024 3424 0 0 0 0 0 0\n"
          " 253       0 dm-0 182000 0 99999999 41000 620000 0 99999999 700000 0 221000 741000 0 0 0 0 0 0\n");
  t.Write("proc/net/dev",
          "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
          "    lo: 10450213 61233 0 0 0 0 0 0 10450213 61233 0 0 0 0 0 0\n"
          "wlp1s0: 2841118934 2201944 0 12 0 0 0 40112 301444871 899120 0 0 0 0 0 0\n"
          "   wg0: 1000 12 0 0 0 0 0 0 2000 12 0 0 0 0 0 0\n"
          "  tun0: 500 5 0 0 0 0 0 0 700 7 0 0 0 0 0 0\n");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares `got` with testdata/<name>; TARVIK_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& name, const std::string& got) {
  std::string path = fixture::FixtureDir(name);
  const char* update = std::getenv("TARVIK_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got << "\n";
    return;
  }
  EXPECT_EQ(got + "\n", readFile(path)) << "golden " << name << " (TARVIK_UPDATE_GOLDEN=1 rewrites it)";
}

TEST(Collector, FirstCPUSampleIsZerosThenRealValues) {
  TempTree t;
  t.CopyFixture("laptop");
  Collector c(optionsFor(t.Roots()));
  auto first = c.Sample(at(0), GroupCPU);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->cpu.usage, 0);
  EXPECT_THAT(first->cpu.cores, ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(first->cpu.model, "AMD Ryzen 7 PRO 6850U with Radeon Graphics");
  EXPECT_THAT(first->cpu.freqMHz, ElementsAre(1397, 2800, 400, 3200));
  EXPECT_EQ(first->cpu.tempC, 52.125);

  advanceLaptop(t);
  auto second = c.Sample(at(1000), GroupCPU);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_DOUBLE_EQ(second->cpu.usage, 100.0 * 500 / 900);  // 900 ticks, 400 of them idle
  // cpu4 came online: no previous reading, so 0; and it has no clock, so no clocks at all.
  EXPECT_THAT(second->cpu.cores, ElementsAre(50, 100, 0, ::testing::DoubleEq(200.0 / 3), 0));
  EXPECT_TRUE(second->cpu.freqMHz.empty());
}

TEST(Collector, UnreadableMeminfoFailsTheSampleButKeepsEarlierSteps) {
  TempTree t;
  t.CopyFixture("laptop");
  t.Remove("proc/meminfo");
  Collector c(optionsFor(t.Roots()));
  auto r = c.Sample(at(0), GroupCPU | GroupMem);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("meminfo"));

  auto next = c.Sample(at(500), 0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->cpu.cores.size(), 4u);  // the CPU step ran before the failure
  EXPECT_EQ(next->mem.total, 0u);
}

TEST(Collector, UnreadableStatFailsTheSample) {
  TempTree t;
  t.Write("proc/meminfo", "MemTotal: 1 kB\n");
  Collector c(optionsFor(t.Roots()));
  EXPECT_FALSE(c.Sample(at(0), GroupCPU).has_value());
  EXPECT_TRUE(c.Sample(at(0), GroupMem).has_value());
}

TEST(Collector, EmptyMaskOnlySetsTheTimestamp) {
  TempTree t;
  t.CopyFixture("laptop");
  Collector c(optionsFor(t.Roots()));
  for (Group mask : {Group(0), Group(0xff00)}) {  // bits above 0x80 mean nothing
    SCOPED_TRACE(mask);
    auto r = c.Sample(at(1234), mask);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ts, 1700000001234);
    EXPECT_EQ(r->host.name, "");
    EXPECT_TRUE(r->cpu.cores.empty());
    EXPECT_EQ(r->mem.total, 0u);
    EXPECT_FALSE(r->batt.has_value());
    EXPECT_TRUE(r->gpu.empty());
  }
}

TEST(Collector, TimestampIsRoundedDown) {
  TempTree t;
  Collector c(optionsFor(t.Roots()));
  Instant now{Clock::now(), std::chrono::system_clock::time_point(1700000000999999999ns)};
  EXPECT_EQ(c.Sample(now, 0)->ts, 1700000000999);
}

TEST(Collector, DiskAndNetworkRates) {
  TempTree t;
  t.CopyFixture("laptop");
  Collector c(optionsFor(t.Roots()));
  auto first = c.Sample(at(0), GroupDisk | GroupNet);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->disk.readBps, 0);
  EXPECT_EQ(first->disk.writeBps, 0);
  ASSERT_EQ(first->net.ifaces.size(), 2u);
  EXPECT_EQ(first->net.ifaces[0].rxBps, 0);
  EXPECT_EQ(first->net.primary, "wlp1s0");  // all idle on the first sample: the physical card wins

  advanceLaptop(t);
  auto second = c.Sample(at(2000), GroupDisk | GroupNet);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->disk.readBps, 4000.0 * 512 / 2);   // nvme0n1 only; its partition and dm-0 do not count
  EXPECT_EQ(second->disk.writeBps, 8000.0 * 512 / 2);
  ASSERT_EQ(second->net.ifaces.size(), 3u);
  const IfaceIO& tun = second->net.ifaces[0];
  const IfaceIO& wg = second->net.ifaces[1];
  const IfaceIO& wl = second->net.ifaces[2];
  EXPECT_EQ(tun.name, "tun0");  // new: rates 0
  EXPECT_EQ(tun.rxBps + tun.txBps, 0);
  EXPECT_EQ(wg.name, "wg0");  // counters reset: 0, not a wrapped huge value
  EXPECT_EQ(wg.rxBps + wg.txBps, 0);
  EXPECT_EQ(wg.rxTotal, 1000u);
  EXPECT_EQ(wl.rxBps, 500000);
  EXPECT_EQ(wl.txBps, 100000);
  EXPECT_EQ(second->net.primary, "wlp1s0");

  // A sample at the same instant keeps the disk rates and gives the interfaces 0.
  auto same = c.Sample(at(2000), GroupDisk | GroupNet);
  EXPECT_EQ(same->disk.readBps, 4000.0 * 512 / 2);
  EXPECT_EQ(same->net.ifaces[2].rxBps, 0);
  // Counters going backwards (a disk swapped for another of the same name) give 0.
  t.Write("proc/diskstats", " 259 0 nvme0n1 1 0 10 0 1 0 10 0 0 0 0 0 0 0 0 0 0\n");
  auto back = c.Sample(at(3000), GroupDisk);
  EXPECT_EQ(back->disk.readBps, 0);
  EXPECT_EQ(back->disk.writeBps, 0);
}

TEST(Collector, GoldenFullRecord) {
  TempTree t;
  t.CopyFixture("laptop");
  Collector c(optionsFor(t.Roots()));
  ASSERT_TRUE(c.Sample(at(0), GroupAll).has_value());
  advanceLaptop(t);
  auto r = c.Sample(at(2000), GroupAll);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto js = json::Marshal(*r);
  ASSERT_TRUE(js.has_value()) << js.error().Text();
  expectGolden("laptop.golden.json", *js);
}

TEST(Collector, GoldenRecordWithAbsentGroups) {
  // A machine (or container) that shows only the two files a sample needs: no battery, GPU, mounts,
  // interfaces, distribution name, load or clocks; and no Mihomo client.
  TempTree t;
  t.Write("proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 10 0 10 80 0 0 0 0 0 0\n");
  t.Write("proc/meminfo", "MemTotal: 1024 kB\nMemFree: 512 kB\n");
  Options o = optionsFor(t.Roots());
  o.hostName = [] { return std::string("box"); };
  Collector c(std::move(o));
  auto r = c.Sample(at(0), GroupAll);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto js = json::Marshal(*r);
  ASSERT_TRUE(js.has_value()) << js.error().Text();
  expectGolden("absent.golden.json", *js);
}

}  // namespace
}  // namespace tarvik::collect
