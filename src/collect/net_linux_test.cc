/*
 * Checks which interfaces ReadNetCounters reports and which numbers it gives them. One test runs
 * on a ready-made laptop tree; the others start from a temporary tree and write only what the case
 * needs. The last two separate a bad line, which is dropped or has its counters read as 0, from an
 * unreadable net/dev, which gives no reading at all.
 */
#include "collect/net_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collect/tree_for_test.h"

namespace tarvik::collect {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;

TEST(ReadNetCounters, FixtureWithAndWithoutAllIfaces) {
  auto roots = fixture::FixtureRoots("laptop");
  // lo never; enp2s0f0 is down; docker0 and the veth pair only with allIfaces; wg0 (operstate unknown)
  // always.
  auto some = ReadNetCounters(roots, false);
  ASSERT_TRUE(some.has_value());
  // ElementsAre compares in order, and NetReading is a map, so the names stand here sorted, not as
  // net/dev lists them.
  EXPECT_THAT(*some, ElementsAre(Key("wg0"), Key("wlp1s0")));
  EXPECT_EQ(some->at("wlp1s0").rx, 2840118934u);
  EXPECT_EQ(some->at("wlp1s0").tx, 301244871u);

  auto all = ReadNetCounters(roots, true);
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(*all, ElementsAre(Key("docker0"), Key("veth3f2a1b9"), Key("wg0"), Key("wlp1s0")));
}

TEST(ReadNetCounters, OperstateAndDeviceLink) {
  struct Case {
    const char* name;
    const char* operstate;  // null: no operstate file
    bool hasDevice;
    bool allIfaces;
    bool reported;
  } cases[] = {
      {"eth0", "up", true, false, true},
      {"eth1", "down", true, true, false},
      {"wlan0", "dormant", true, true, false},
      {"eth2", "lowerlayerdown", true, true, false},
      {"tun0", "unknown", false, false, true},
      {"tap0", nullptr, false, false, true},
      {"docker0", "up", false, false, false},
      {"docker0", "up", false, true, true},
      {"veth0", "up", true, false, true},  // a virtual prefix, but on a real device
      {"br0", "up", false, false, true},
      {"br-1f2e", "up", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << (c.operstate ? c.operstate : "(none)")
                                      << " all=" << c.allIfaces);
    fixture::TempTree t;
    t.Write("proc/net/dev",
            std::string("Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n") + "  lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n" +
                "  " + c.name + ": 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n");
    std::string dir = std::string("sys/devices/virtual/net/") + c.name;
    if (c.operstate) t.Write(dir + "/operstate", std::string(c.operstate) + "\n");
    // veth0 is the one row whose result turns on this link: eth0 has no virtual prefix, and the
    // down rows set allIfaces, which skips the lookup.
    if (c.hasDevice) t.Link(dir + "/device", "../../../pci0000:00/0000:00:1f.6");
    // Gives tap0, which has neither operstate nor device, a directory for the class link to lead
    // to.
    t.Write(dir + "/mtu", "1500\n");
    t.Link(std::string("sys/class/net/") + c.name, std::string("../../devices/virtual/net/") + c.name);
    auto r = ReadNetCounters(t.Roots(), c.allIfaces);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->contains(c.name), c.reported);
  }
}

TEST(ReadNetCounters, ShortLinesAndOddCounters) {
  fixture::TempTree t;
  // eth0 has 3 of the 9 fields needed and is dropped. wg0 has 10, with x in field 0 and -5 in
  // field 8, so both counters read as 0; without an operstate file it counts as up.
  t.Write("proc/net/dev", "eth0: 1 2 3\nwg0: x 0 0 0 0 0 0 0 -5 0\n");
  auto r = ReadNetCounters(t.Roots(), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, ElementsAre(Key("wg0")));
  EXPECT_EQ(r->at("wg0").rx, 0u);
  EXPECT_EQ(r->at("wg0").tx, 0u);
}

TEST(ReadNetCounters, UnreadableFileIsAbsent) {
  fixture::TempTree t;
  EXPECT_FALSE(ReadNetCounters(t.Roots(), true).has_value());
}

}  // namespace
}  // namespace tarvik::collect
