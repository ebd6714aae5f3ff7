/*
 * Checks the host readers at two levels: ReadHost runs over a complete fixture tree and over an
 * empty one, while the three parsers are fed literal text from tables. The host name comes in
 * through a lambda, so the expected name does not depend on the machine running the tests. Each
 * table row is traced by its input text, which tells a failing row apart.
 */
#include "collect/host_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collect/tree_for_test.h"

namespace tarvik::collect {
namespace {

TEST(ReadHost, Fixture) {
  HostInfo h = ReadHost(fixture::FixtureRoots("laptop"), [] { return std::string("thinkpad"); });
  EXPECT_EQ(h.name, "thinkpad");
  EXPECT_EQ(h.kernel, "6.1.0-13-amd64");
  EXPECT_EQ(h.distro, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(h.uptimeSec, 98765);
  EXPECT_THAT(h.load, ::testing::ElementsAre(0.52, 0.58, 0.59));
  EXPECT_EQ(h.procs, 1287u);
}

TEST(ReadHost, MissingFilesGiveZeroValues) {
  fixture::TempTree t;
  // The empty name makes ReadHost fall back to SystemHostName, so h.name depends on the machine
  // and is left unchecked.
  HostInfo h = ReadHost(t.Roots(), [] { return std::string(); });
  EXPECT_EQ(h.kernel, "");
  EXPECT_EQ(h.distro, "");
  EXPECT_EQ(h.uptimeSec, 0);
  EXPECT_THAT(h.load, ::testing::ElementsAre(0, 0, 0));
  EXPECT_EQ(h.procs, 0u);
}

// The fraction is cut toward zero, not floored: -5.5 gives -5. 1e300 is finite but does not fit
// int64_t, so it gives 0.
TEST(ParseUptime, Cases) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"350735.47 234388.90\n", 350735}, {"0.99 1", 0},  {"", 0},      {"abc 1", 0},
      {"inf 1", 0},                       {"NaN 1", 0},   {"1e300 1", 0}, {"-5.5 1", -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseUptime(c.text), c.want);
  }
}

TEST(ParseLoadavg, Cases) {
  struct Case {
    const char* text;
    std::array<double, 3> load;
    uint64_t procs;
  } cases[] = {
      {"1.50 0.25 0.00 3/812 4242\n", {1.5, 0.25, 0}, 812},
      {"1.50 0.25 0.00\n", {0, 0, 0}, 0},            // too few fields: nothing is taken
      {"1.50 x nan 3-812 1\n", {1.5, 0, 0}, 0},      // bad fields read as 0, no slash: no count
      {"1 2 3 1/2/3 1\n", {1, 2, 3}, 0},            // the text after the first slash is not a number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both outputs start at 9, which no row expects, so the row with too few fields proves that
    // zeros are written and not merely left in place.
    std::array<double, 3> load{9, 9, 9};
    uint64_t procs = 9;
    ParseLoadavg(c.text, load, procs);
    EXPECT_EQ(load, c.load);
    EXPECT_EQ(procs, c.procs);
  }
}

TEST(ParseOsRelease, PrettyName) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Fedora\"\nPRETTY_NAME=\"Fedora Linux 39 (Workstation Edition)\"\n",
       "Fedora Linux 39 (Workstation Edition)"},
      {"PRETTY_NAME='Alpine Linux v3.19'\n", "'Alpine Linux v3.19'"},  // only double quotes are removed
      {"PRETTY_NAME=Arch Linux\nPRETTY_NAME=\"second\"\n", "Arch Linux"},
      {" PRETTY_NAME=\"indented\"\nNAME=x\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseOsRelease(c.text), c.want);
  }
}

}  // namespace
}  // namespace tarvik::collect
