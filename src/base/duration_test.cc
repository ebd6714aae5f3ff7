#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactForm) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {-1500ns, "-1.5\u00b5s"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1500ms, "1.5s"},
      {-1500ms, "-1.5s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {1234567us, "1.234567s"},
      {1h, "1h0m0s"},
      {61min, "1h1m0s"},
      {2h + 45min + 500ms, "2h45m0.5s"},
      {3599999ms, "59m59.999s"},
      {24h, "24h0m0s"},
      {100h, "100h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(ParseDuration, AcceptedForms) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"1.5s", 1500ms},
      {"-1.5s", -1500ms},
      {"+250ms", 250ms},
      {"1.s", 1s},
      {".5s", 500ms},
      {"1h1h", 2h},
      {"1s1h", 1h + 1s},
      {"1.5h0.5m", 1h + 30min + 30s},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"1.9ns", 1ns},
      {"0.0000000001s", 0ns},
      {"1.0000000019s", 1s + 1ns},
      {"0.1h", 6min},
      {"1.000000000000000000001h", 1h},
      {"2562047h", 2562047h},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
      {"-2562047h47m16.854775808s", Duration(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->count(), c.want.count());
  }
}

TEST(ParseDuration, Errors) {
  for (std::string_view bad : {"", "+", "-", "1", "1h30", ".s", "s", "5 s", " 1s", "1s ", "1e3s", "1_0s", "1S",
                               "+-1s", "1h-1m", "1..5s", "2562048h", "2562047h47m16.854775808s",
                               "9223372036854775808ns", "99999999999999999999ns", "1d"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).has_value());
  }
  EXPECT_EQ(ParseDuration("5").error().Text(), "missing unit in duration \"5\"");
}

TEST(Duration, RoundTripsThroughText) {
  for (Duration d : std::initializer_list<Duration>{1ns, 1234567us, 2h + 45min + 500ms, 1h + 1ns, -3599999ms,
                     Duration(std::numeric_limits<int64_t>::min())}) {
    SCOPED_TRACE(d.count());
    EXPECT_EQ(ParseDuration(FormatDuration(d))->count(), d.count());
  }
}

}  // namespace
}  // namespace tarvik
