/*
 * Checks the memory reader against a fixture tree and against short texts that reach the fallback
 * and the clamping to 0. Expected records are filled by position, so their numbers follow the
 * declaration order of MemInfo. Members are compared one by one, so a failure shows which one
 * differs.
 */
#include "collect/mem_linux.h"

#include <gtest/gtest.h>

#include "collect/tree_for_test.h"

namespace tarvik::collect {
namespace {

// The 64-bit type matters: 32119452 * 1024 would overflow a 32-bit int.
constexpr uint64_t KiB = 1024;

TEST(ReadMem, FixtureInBytes) {
  auto m = ReadMem(fixture::FixtureRoots("laptop"));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->total, 32119452 * KiB);
  EXPECT_EQ(m->available, 25012288 * KiB);
  EXPECT_EQ(m->used, (32119452 - 25012288) * KiB);
  EXPECT_EQ(m->cached, (7412096 + 402104 + 502144) * KiB);  // Cached + Buffers + SReclaimable
  EXPECT_EQ(m->swapTotal, 8388604 * KiB);
  EXPECT_EQ(m->swapUsed, (8388604 - 8126460) * KiB);
}

// In the first row cached is 200 + 10 + 5 = 215, available 215 + 100 = 315 and used 1000 - 315 =
// 685 KiB. In the last, " MemTotal" with its leading space matches no key, so total stays 0 and
// used is clamped to 0.
TEST(ParseMeminfo, EdgeCases) {
  struct Case {
    const char* name;
    const char* text;
    MemInfo want;
  } cases[] = {
      {"no MemAvailable: cached + free",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 200 kB\nSReclaimable: 5 kB\n",
       {1000 * KiB, (1000 - 315) * KiB, 315 * KiB, 215 * KiB, 0, 0}},
      {"available not below total: used 0",
       "MemTotal: 1000 kB\nMemAvailable: 1200 kB\n",
       {1000 * KiB, 0, 1200 * KiB, 0, 0, 0}},
      {"SwapFree above SwapTotal: no wrap",
       "MemTotal: 1000 kB\nMemAvailable: 500 kB\nSwapTotal: 100 kB\nSwapFree: 120 kB\n",
       {1000 * KiB, 500 * KiB, 500 * KiB, 0, 100 * KiB, 0}},
      {"key is not trimmed, empty and odd values",
       " MemTotal: 5 kB\nMemTotal:\nMemTotal: x kB\nMemAvailable: 7 kB\n",
       {0, 0, 7 * KiB, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemInfo m = ParseMeminfo(c.text);
    EXPECT_EQ(m.total, c.want.total);
    EXPECT_EQ(m.used, c.want.used);
    EXPECT_EQ(m.available, c.want.available);
    EXPECT_EQ(m.cached, c.want.cached);
    EXPECT_EQ(m.swapTotal, c.want.swapTotal);
    EXPECT_EQ(m.swapUsed, c.want.swapUsed);
  }
}

}  // namespace
}  // namespace tarvik::collect
