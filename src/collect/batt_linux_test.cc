/*
 * Tests the battery reader on the laptop fixture and on small sysfs trees. In Cases, each row's
 * attributes become files through addSupply, ReadBattery reads them back through the tree's roots,
 * and the record is compared with the row. Power is compared exactly, so a new row needs inputs
 * whose result has no rounding error.
 */
#include "collect/batt_linux.h"

#include <gtest/gtest.h>

#include <map>

#include "collect/tree_for_test.h"

namespace tarvik::collect {
namespace {

using Attrs = std::map<std::string, std::string>;

// Adds a supply the way sysfs shows it: the device directory, and a class entry linking to it.
void addSupply(const fixture::TempTree& t, const std::string& name, const Attrs& attrs) {
  std::string dir = "devices/LNXSYSTM:00/LNXSYBUS:00/PNP0C0A:00/power_supply/" + name;
  // The newline makes the reader trim: untrimmed, the type would not equal "Battery".
  for (const auto& [file, value] : attrs) t.Write("sys/" + dir + "/" + file, value + "\n");
  // The target is relative to the link's own directory, so "../../" climbs from
  // sys/class/power_supply to sys.
  t.Link("sys/class/power_supply/" + name, "../../" + dir);
}

TEST(ReadBattery, EnergyBasedFixture) {
  auto b = ReadBattery(fixture::FixtureRoots("laptop"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->percent, 76);
  EXPECT_EQ(b->status, "Discharging");
  EXPECT_FALSE(b->onAC);
  EXPECT_EQ(b->powerW, 9.5);
  EXPECT_EQ(b->secsLeft, 14400);  // 38 Wh at 9.5 W
  EXPECT_EQ(b->healthPct, 87);    // 50 / 57 Wh, cut toward zero
}

TEST(ReadBattery, Cases) {
  // Charging from 20 to 50 Wh at 15 W leaves 30 Wh, or 7200 s. Counting down to empty instead
  // would give 4800 s, so a mix-up of the two directions shows. Without a design capacity there is
  // no health figure.
  const Attrs energy{{"type", "Battery"},       {"capacity", "40"},          {"status", "Charging"},
                     {"energy_now", "20000000"}, {"energy_full", "50000000"}, {"power_now", "15000000"}};
  auto withStatus = [&](const char* status) {
    Attrs a = energy;
    a["status"] = status;
    return a;
  };
  struct Case {
    const char* name;
    // Kept in the order written, unlike a map: the two-battery row creates BAT1 first, so its
    // expected 90 proves that path order decides.
    std::vector<std::pair<std::string, Attrs>> supplies;
    std::optional<int64_t> percent;  // empty: no battery in the record
    bool onAC;
    // Empty, not 0, when no positive power can be worked out. In the charge-based row, 1.5 A at 12
    // V gives 18 W whatever the sign of the current.
    std::optional<double> powerW;
    // The charge-based row has 3 Ah at 12 V, so 36 Wh at 18 W last 7200 s.
    std::optional<int64_t> secsLeft;
    // Charge figures serve when the energy design value is absent: 4000000 of 5000000 is 80.
    std::optional<int64_t> healthPct;
  } cases[] = {
      {"charge-based with negative current",
       {{"BAT0",
         {{"type", "Battery"},
          {"capacity", "75"},
          {"status", "Discharging"},
          {"voltage_now", "12000000"},
          {"charge_now", "3000000"},
          {"charge_full", "4000000"},
          {"charge_full_design", "5000000"},
          {"current_now", "-1500000"}}}},
       75, false, 18.0, 7200, 80},
      {"charging counts up to full", {{"BAT0", energy}}, 40, false, 15.0, 7200, std::nullopt},
      {"full: no time left", {{"BAT0", withStatus("Full")}}, 40, false, 15.0, std::nullopt, std::nullopt},
      {"not charging: no time left", {{"BAT0", withStatus("Not charging")}}, 40, false, 15.0, std::nullopt,
       std::nullopt},
      {"two batteries: the first in path order",
       {{"BAT1", {{"type", "Battery"}, {"capacity", "10"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "90"}}}},
       90, false, std::nullopt, std::nullopt, std::nullopt},
      {"a battery without capacity is passed over",
       {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}, {"BAT1", {{"type", "Battery"}, {"capacity", "55"}}}},
       55, false, std::nullopt, std::nullopt, std::nullopt},
      {"mains online", {{"ADP1", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "100"}}}},
       100, true, std::nullopt, std::nullopt, std::nullopt},
      {"USB-C source online", {{"BAT0", {{"type", "Battery"}, {"capacity", "100"}}}, {"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}}},
       100, true, std::nullopt, std::nullopt, std::nullopt},
      {"no voltage: no power",
       {{"BAT0", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Discharging"}, {"charge_now", "1"}, {"current_now", "5"}}}},
       50, false, std::nullopt, std::nullopt, std::nullopt},
      {"only mains", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, std::nullopt, true, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, as supplies left from an earlier one would be found too.
    fixture::TempTree t;
    for (const auto& [name, attrs] : c.supplies) addSupply(t, name, attrs);
    auto b = ReadBattery(t.Roots());
    // Stopping here on a mismatch also guarantees that `c.percent` holds a value when it is
    // dereferenced below.
    ASSERT_EQ(b.has_value(), c.percent.has_value());
    // Without a battery there is no record, so the row's onAC is not compared.
    if (!b) continue;
    EXPECT_EQ(b->percent, *c.percent);
    EXPECT_EQ(b->onAC, c.onAC);
    EXPECT_EQ(b->powerW, c.powerW);
    EXPECT_EQ(b->secsLeft, c.secsLeft);
    EXPECT_EQ(b->healthPct, c.healthPct);
  }
}

}  // namespace
}  // namespace tarvik::collect
