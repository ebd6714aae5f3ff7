/*
 * Checks the processor readers against literal text, temporary trees written by each test and the
 * shared "laptop" fixture. The expected numbers can be worked out by hand from the input beside
 * them. CpuTempSource receives the time as an argument, so its test steps through a rescan
 * interval without sleeping.
 */
#include "collect/cpu_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "collect/tree_for_test.h"

namespace tarvik::collect {
namespace {

using fixture::FixtureRoots;
using fixture::TempTree;
using ::testing::ElementsAre;

TEST(ParseProcStat, SumsEightColumnsAndSkipsOtherLines) {
  auto r = ParseProcStat(
      "cpu  10 20 30 400 50 6 7 8 90 100\n"  // guest columns (90, 100) are inside user and nice already
      "cpu0 1 2 3 40 5 0 0 0\n"
      "cpu1 1 x 3 40 5\n"  // a column that is not a number counts as 0
      "cpu2 1 2 3\n"       // too short: skipped, not counted as a CPU
      "intr 5 6 7 8 9 10\n"
      "cpu3 0 0 0 1 0\r\n");
  // 10 + 20 + 30 + 400 + 50 + 6 + 7 + 8 = 531, of which idle and iowait make 400 + 50 = 450.
  EXPECT_EQ(r.all.total, 531u);
  EXPECT_EQ(r.all.idle, 450u);
  ASSERT_EQ(r.per.size(), 3u);
  EXPECT_EQ(r.per[0].total, 51u);
  EXPECT_EQ(r.per[0].idle, 45u);
  // 1 + 0 + 3 + 40 + 5 = 49: the bad column loses only its own value, and the three absent columns
  // add nothing.
  EXPECT_EQ(r.per[1].total, 49u);
  // This is cpu3: the skipped cpu2 line leaves no gap in the vector.
  EXPECT_EQ(r.per[2].total, 1u);
}

TEST(ParseProcStat, WithoutAggregateLineTheAggregateIsZero) {
  auto r = ParseProcStat("cpu0 1 2 3 4 5\n");
  // The aggregate is not rebuilt from the per-CPU lines, which add up to 15 here.
  EXPECT_EQ(r.all.total, 0u);
  EXPECT_EQ(r.per.size(), 1u);
}

TEST(ReadCPUTimes, ReadsAnInterruptLineLongerThan64KiB) {
  TempTree t;
  // Grown below to at least 300 << 10 = 307200 bytes. cpu1 is written behind it, so a reader that
  // gave up at the long line would report one CPU.
  std::string intr = "intr 123456789";
  while (intr.size() < (300 << 10)) intr += " 0";
  t.Write("proc/stat", "cpu  1 1 1 7 0 0 0 0\ncpu0 1 1 1 7 0 0 0 0\n" + intr +
                           "\nctxt 1\ncpu1 2 2 2 2 2 0 0 0\nsoftirq 1 2\n");
  auto r = ReadCPUTimes(t.Roots());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->all.total, 10u);
  EXPECT_EQ(r->per.size(), 2u);  // the line after the long one is still read
}

TEST(ReadCPUTimes, UnreadableFileIsAnError) {
  TempTree t;
  auto r = ReadCPUTimes(t.Roots());
  ASSERT_FALSE(r.has_value());
  // The message has to name the file that failed, not just the system's reason.
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("/proc/stat"));
}

// In the first row 200 ticks pass and 100 are idle, which gives 50. In the last row the total runs
// from 2^64 - 50 to 50, a wrapped difference of 100, with 50 idle, so 50 again. Where idle goes
// backwards, its difference wraps to a huge number, the share turns negative and clamps to 0.
TEST(BusyShare, Cases) {
  struct Case {
    const char* name;
    cpuTimes before, after;
    double want;
  } cases[] = {
      {"half busy", {1000, 500}, {1200, 600}, 50},
      {"all idle", {1000, 500}, {1100, 600}, 0},
      {"total did not move", {1000, 500}, {1000, 500}, 0},
      {"idle grew more than total (iowait jitter) clamps to 0", {1000, 500}, {1100, 650}, 0},
      {"idle went backwards clamps to 0", {1000, 500}, {1100, 400}, 0},
      {"total wrapped around 2^64", {UINT64_MAX - 49, 10}, {50, 60}, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(BusyShare(c.before, c.after), c.want);
  }
}

TEST(CpuFreqs, ReadsEveryCPUThroughItsPolicyLink) {
  // Four different values, so clocks returned in the wrong CPU order would fail too.
  EXPECT_THAT(CpuFreqs(FixtureRoots("laptop"), 4), ElementsAre(1397, 2800, 400, 3200));
}

TEST(CpuFreqs, OneCPUWithoutClockDropsAllClocks) {
  TempTree t;
  t.Write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2400000\n");
  t.Write("sys/devices/system/cpu/cpu1/online", "1\n");  // a VM CPU without cpufreq
  t.Write("sys/devices/system/cpu/cpu2/cpufreq/scaling_cur_freq", "2400000\n");
  // cpu0 and cpu2 are readable, yet the gap at cpu1 empties the whole result. With a count of 1
  // the gap is never reached, and 2400000 kHz gives 2400 MHz.
  EXPECT_TRUE(CpuFreqs(t.Roots(), 3).empty());
  EXPECT_THAT(CpuFreqs(t.Roots(), 1), ElementsAre(2400));
}

TEST(CpuTemp, Sources) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    std::optional<double> want;
  } cases[] = {
      {"hwmon10 comes before hwmon2 (byte order)",
       {{"hwmon2/name", "coretemp"}, {"hwmon2/temp1_input", "40000"},
        {"hwmon10/name", "coretemp"}, {"hwmon10/temp1_input", "55000"}},
       55},
      {"a matching device without a reading is passed over",
       {{"hwmon0/name", "k10temp"}, {"hwmon1/name", "cpu_thermal"}, {"hwmon1/temp1_input", "61250"}},
       61.25},
      {"thermal zone when no hwmon name matches",
       {{"hwmon0/name", "acpitz"}, {"hwmon0/temp1_input", "30000"},
        {"tz:thermal_zone0/type", "acpitz"}, {"tz:thermal_zone0/temp", "31000"},
        {"tz:thermal_zone1/type", "x86_pkg_temp"}, {"tz:thermal_zone1/temp", "48000"}},
       48},
      {"nothing matches", {{"hwmon0/name", "nvme"}, {"hwmon0/temp1_input", "30000"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps the sensors of one row out of the next.
    TempTree t;
    for (auto [rel, content] : c.files) {
      std::string_view r = rel;
      // The "tz:" mark exists only in this table: it sends the file to the thermal tree and is cut
      // off before the path is built.
      if (r.starts_with("tz:")) {
        t.Write("sys/class/thermal/" + std::string(r.substr(3)), content);
      } else {
        t.Write("sys/class/hwmon/" + std::string(r), content);
      }
    }
    EXPECT_EQ(CpuTemp(t.Roots()), c.want);
  }
  // 52.125 and 61.25 have exact binary forms, so plain equality works on these doubles.
  EXPECT_EQ(CpuTemp(FixtureRoots("laptop")), 52.125);
}

TEST(CpuTempSource, KeepsItsFileAndScansAgainWhenDueOrWhenTheFileFails) {
  TempTree t;
  t.Write("sys/class/hwmon/hwmon1/name", "k10temp");
  t.Write("sys/class/hwmon/hwmon1/temp1_input", "40000");
  CpuTempSource src(std::chrono::seconds(30));
  auto t0 = Clock::time_point() + std::chrono::hours(1);
  EXPECT_EQ(src.Read(t.Roots(), t0), 40);
  // A sensor that sorts first appears: the kept file is read until the next scan is due.
  t.Write("sys/class/hwmon/hwmon0/name", "coretemp");
  t.Write("sys/class/hwmon/hwmon0/temp1_input", "50000");
  t.Write("sys/class/hwmon/hwmon1/temp1_input", "41000");
  // 29 s is still inside the interval, so hwmon0 goes unnoticed; 41 instead of 40 shows that the
  // kept file is read again, not a remembered value.
  EXPECT_EQ(src.Read(t.Roots(), t0 + std::chrono::seconds(29)), 41);
  // An age of exactly 30 s is no longer below the interval, so this call scans, and hwmon0 sorts
  // first.
  EXPECT_EQ(src.Read(t.Roots(), t0 + std::chrono::seconds(30)), 50);
  // The chosen file goes away: the same call scans again and finds the other one.
  std::filesystem::remove_all(t.Path("sys/class/hwmon/hwmon0"));
  // Only 1 s after the last scan, so it is the failed read that triggers this one.
  EXPECT_EQ(src.Read(t.Roots(), t0 + std::chrono::seconds(31)), 41);
  // None left: nothing until a scan finds one again.
  std::filesystem::remove_all(t.Path("sys/class/hwmon/hwmon1"));
  EXPECT_EQ(src.Read(t.Roots(), t0 + std::chrono::seconds(32)), std::nullopt);
  t.Write("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp");
  t.Write("sys/class/thermal/thermal_zone0/temp", "45000");
  // The empty scan at 32 s counts as a scan, so the new zone stays unseen 1 s later.
  EXPECT_EQ(src.Read(t.Roots(), t0 + std::chrono::seconds(33)), std::nullopt);
  // 62 - 32 = 30 s since the empty scan, so the next one is due and finds the zone.
  EXPECT_EQ(src.Read(t.Roots(), t0 + std::chrono::seconds(62)), 45);
}

// The rows cover a trailing space and a repeated key, a "Processor" line that must not match ahead
// of "Hardware", the "Model" key, and a lowercase "model" number that is not a name.
TEST(ParseCpuModel, FirstKnownKeyWins) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: AMD Ryzen 7 PRO 6850U \nmodel name\t: other\n", "AMD Ryzen 7 PRO 6850U"},
      {"Processor\t: ARMv7 Processor rev 4 (v7l)\nHardware\t: BCM2835\n", "BCM2835"},
      {"processor\t: 3\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n", "Raspberry Pi 4 Model B Rev 1.4"},
      {"processor : 0\nmodel\t\t: 68\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCpuModel(c.text), c.want);
  }
  EXPECT_EQ(CpuModel(FixtureRoots("laptop")), "AMD Ryzen 7 PRO 6850U with Radeon Graphics");
}

}  // namespace
}  // namespace tarvik::collect
