#include "collect/totals_linux.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "collect/tree_for_test.h"

namespace tarvik::collect {
namespace {

using fixture::TempTree;
using ::testing::ElementsAre;
using ::testing::Pair;

// One CPU's modes as "mode=seconds" for the modes present, in column order.
std::string modesOf(const CPUSeconds& c) {
  std::string out;
  for (size_t i = 0; i < c.modes.size(); i++) {
    if (!c.modes[i]) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", kCPUModes[i], *c.modes[i]);
  }
  return out;
}

TEST(ParseStatTotals, PerCPUModesInSecondsAndBootTime) {
  auto r = parseStatTotals(
      "cpu  999 999 999 999 999 999 999 999 0 0\n"
      "cpu0 60150 301 15201 1002840 812 0 1204 7 50 0\n"  // guest stays inside user
      "cpu2 100 200 300 400\n"                            // cpu1 offline; a kernel with four columns
      "cpu3 1 x 3 4 5 6 7 8\n"                            // a column that is no number
      "intr 9862135 0 9\n"
      "btime 1700300000\n"
      "processes 64210\n",
      100);
  ASSERT_EQ(r.cpus.size(), 3u);
  EXPECT_EQ(r.cpus[0].cpu, "0");
  EXPECT_EQ(modesOf(r.cpus[0]),
            "user=601.5 nice=3.01 system=152.01 idle=10028.4 iowait=8.12 irq=0 softirq=12.04 steal=0.07");
  EXPECT_EQ(r.cpus[1].cpu, "2");
  EXPECT_EQ(modesOf(r.cpus[1]), "user=1 nice=2 system=3 idle=4");
  EXPECT_EQ(modesOf(r.cpus[2]),
            "user=0.01 system=0.03 idle=0.04 iowait=0.05 irq=0.06 softirq=0.07 steal=0.08");
  EXPECT_EQ(r.bootTime, 1700300000);

  EXPECT_FALSE(parseStatTotals("cpu0 1 2 3 4\nbtime -5\n", 100).bootTime);
}

TEST(ParseMeminfoFields, KeysAsNamesAndKibAsBytes) {
  auto fields = parseMeminfoFields(
      "MemTotal:       32119452 kB\n"
      "Active(anon):     100 kB\n"
      "HugePages_Total:       3\n"
      "Broken:       x kB\n"
      "Odd:       5 MB\n"
      "NoColon 5 kB\n"
      ": 5 kB\n");
  std::vector<std::string> got;
  for (const auto& f : fields) got.push_back(fmt::format("{} {} {}", f.name, f.value, f.isBytes));
  EXPECT_THAT(got,
              ElementsAre("MemTotal 32890318848 true", "Active_anon 102400 true", "HugePages_Total 3 false"));
}

// Chip names as node_exporter gives them for the same trees, so series keep their identity when a
// machine moves from one exporter to the other.
TEST(ReadHwmon, NamesChipsAfterTheirDevice) {
  TempTree t;
  auto chip = [&](std::string_view dir, std::string_view hwmon, std::string_view device) {
    std::string at = std::string("sys/devices/") + std::string(dir) + "/" + std::string(hwmon);
    t.Link(std::string("sys/class/hwmon/") + std::string(hwmon),
           "../../devices/" + std::string(dir) + "/" + std::string(hwmon));
    if (!device.empty()) t.Link(at + "/device", device);
    return at;
  };
  std::string k10 = chip("pci0000:00/0000:00:18.3/hwmon", "hwmon3", "../../../0000:00:18.3");
  t.Write(k10 + "/name", "k10temp\n");
  t.Write(k10 + "/temp1_input", "51000\n");
  t.Write(k10 + "/temp1_label", "Tctl\n");
  t.Write(k10 + "/temp3_input", "48000\n");
  t.Write(k10 + "/temp4_input", "garbage\n");
  t.Write(k10 + "/fan1_input", "1200\n");
  std::string core = chip("platform/coretemp.0/hwmon", "hwmon4", "../../../coretemp.0");
  t.Write(core + "/name", "coretemp\n");
  t.Write(core + "/temp2_input", "40000\n");
  t.Write(core + "/temp2_label", "Core 0\n");
  std::string odd = chip("LNXSYSTM:00/Foo-Bar.X/hwmon", "hwmon5", "../../../Foo-Bar.X");
  t.Write(odd + "/name", "My Chip\n");
  t.Write(odd + "/temp1_input", "-5000\n");
  std::string zone = chip("virtual/thermal/thermal_zone0", "hwmon0", "");
  t.Write(zone + "/name", "Weird.Name-1\n");
  t.Write(zone + "/temp1_input", "45000\n");
  std::string bare = chip("virtual/y", "hwmon7", "");
  t.Write(bare + "/temp1_input", "2000\n");

  std::vector<std::string> got;
  for (const auto& c : readHwmon(t.Roots())) {
    std::string line = c.chip + " (" + c.name.value_or("-") + "):";
    for (const auto& s : c.temps)
      line += fmt::format(" {}={}/{}", s.sensor, s.celsius, s.label.value_or("-"));
    got.push_back(line);
  }
  EXPECT_THAT(got, ElementsAre("weird_name_1 (weird_name_1): temp1=45/-",
                               "pci0000:00_0000:00:18_3 (k10temp): temp1=51/Tctl temp3=48/-",
                               "platform_coretemp_0 (coretemp): temp2=40/Core 0",
                               "lnxsystm:00_foo_bar_x (my_chip): temp1=-5/-", "hwmon7 (-): temp1=2/-"));
}

TEST(TotalsSampler, ReadsTheLaptopFixture) {
  TotalsOptions o;
  o.roots = fixture::FixtureRoots("laptop");
  o.ticksPerSecond = 100;
  o.uname = [] { return UnameInfo{"Linux", "thinkpad", "6.1.0-13-amd64", "#1 SMP", "x86_64", "(none)"}; };
  o.fsSpace = [](const std::string& path) -> std::optional<FsSpace> {
    static const std::map<std::string, FsSpace> sizes{
        {"/", {4096, 250000000, 100000000, 90000000}},
        {"/boot/efi", {512, 1048576, 1000000, 1000000}},
        {"/media/alex/My Passport", {4096, 244190208, 200000000, 2}},
        {"/mnt/backup", {4096, 1000, 250, 2000}}};
    auto it = sizes.find(path);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
  };
  TotalsSampler s(o);
  Totals t = s.Sample(Clock::time_point(std::chrono::hours(1)));

  ASSERT_EQ(t.stat.cpus.size(), 4u);
  EXPECT_EQ(modesOf(t.stat.cpus[3]),
            "user=598.8 nice=3 system=149.5 idle=10030.76 iowait=7.63 irq=0 softirq=4.04 steal=0");
  EXPECT_EQ(t.stat.bootTime, 1700300000);
  ASSERT_FALSE(t.mem.empty());
  EXPECT_EQ(t.mem[0].name, "MemTotal");
  EXPECT_EQ(t.mem[0].value, 32119452ull * 1024);

  // Only whole disks: partitions, loop, device-mapper, zram and optical drives are left out.
  std::vector<std::string> disks;
  for (const auto& d : t.disks)
    disks.push_back(fmt::format("{} {} {}", d.device, d.readBytes, d.writtenBytes));
  EXPECT_THAT(disks, ElementsAre("nvme0n1 6298542080 16920735744", "sda 536870912 4194304"));

  std::vector<std::string> fs;
  for (const auto& f : t.filesystems) {
    fs.push_back(fmt::format("{} {} {} {} {} {}", f.device, f.fsType, f.mountPoint, f.sizeBytes, f.freeBytes,
                             f.availBytes));
  }
  // Available space never exceeds the size, even when statfs says so.
  EXPECT_THAT(fs, ElementsAre("/dev/nvme0n1p2 btrfs / 1024000000000 409600000000 368640000000",
                              "/dev/nvme0n1p1 vfat /boot/efi 536870912 512000000 512000000",
                              "/dev/sda1 ntfs3 /media/alex/My Passport 1000203091968 819200000000 8192",
                              "/dev/sdb1 ext4 /mnt/backup 4096000 1024000 4096000"));

  EXPECT_THAT(t.net, ElementsAre(Pair("wg0", ::testing::_), Pair("wlp1s0", ::testing::_)));
  EXPECT_EQ(t.net["wlp1s0"].rx, 2840118934u);
  ASSERT_TRUE(t.load);
  EXPECT_THAT(*t.load, ElementsAre(0.52, 0.58, 0.59));

  // The same chips and values as node_exporter reports from this tree.
  std::vector<std::string> hwmon;
  for (const auto& c : t.hwmon) {
    for (const auto& s : c.temps) hwmon.push_back(fmt::format("{} {} {}", c.chip, s.sensor, s.celsius));
  }
  EXPECT_THAT(hwmon,
              ElementsAre("acpitz temp1 45", "nvme temp1 38.85", "amdgpu temp1 47", "k10temp temp1 52.125"));

  std::vector<std::string> power;
  for (const auto& p : t.power) {
    std::string texts;
    for (const auto& [k, v] : p.texts) texts += k + "=" + v + ";";
    power.push_back(fmt::format("{} {} {} {} {} {} {}", p.name, texts,
                                p.online ? std::to_string(*p.online) : "-",
                                p.capacityPct ? std::to_string(*p.capacityPct) : "-", p.energyWh.value_or(-1),
                                p.energyFullWh.value_or(-1), p.powerW.value_or(-1)));
  }
  EXPECT_THAT(power, ElementsAre("AC type=Mains; 0 - -1 -1 -1",
                                 "BAT0 status=Discharging;type=Battery; - 76 38 50 9.5",
                                 "ucsi-source-psy-USBC000:001 type=USB; 0 - -1 -1 -1"));

  EXPECT_EQ(t.uname.nodename, "thinkpad");
  ASSERT_EQ(t.gpu.size(), 1u);
  EXPECT_EQ(t.gpu[0].driver, "amdgpu");
}

TEST(TotalsSampler, MissingSourcesLeaveTheirPartsEmpty) {
  TempTree t;
  TotalsOptions o;
  o.roots = t.Roots();
  o.uname = [] { return UnameInfo{}; };
  TotalsSampler s(o);
  Totals got = s.Sample(Clock::time_point());
  EXPECT_TRUE(got.stat.cpus.empty());
  EXPECT_FALSE(got.stat.bootTime);
  EXPECT_TRUE(got.mem.empty());
  EXPECT_TRUE(got.filesystems.empty());
  EXPECT_TRUE(got.disks.empty());
  EXPECT_TRUE(got.net.empty());
  EXPECT_FALSE(got.load);
  EXPECT_TRUE(got.hwmon.empty());
  EXPECT_TRUE(got.power.empty());
  EXPECT_TRUE(got.gpu.empty());
}

}  // namespace
}  // namespace tarvik::collect
