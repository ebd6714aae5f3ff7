#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvik {
namespace {

TEST(Numbers, IntegerReaders) {
  EXPECT_EQ(ParseInt("010"), 10);
  EXPECT_EQ(ParseInt("+5"), 5);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775807"), INT64_MAX);
  for (std::string_view bad : {"", "+", " 5", "5 ", "1_000", "0x10", "１２", "9223372036854775808",
                               "-9223372036854775809"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseInt(bad), std::nullopt);
  }
  EXPECT_EQ(ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("007"), 7u);
  for (std::string_view bad : {"", "+5", "-0", "18446744073709551616", "1a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseUint(bad), std::nullopt);
  }
}

TEST(Numbers, FloatReader) {
  struct Case {
    std::string in;
    double want;
  } good[] = {
      {"1.5e2", 150}, {".5", 0.5},        {"5.", 5},        {"1_000.5", 1000.5}, {"0x1p4", 16},
      {"-0x1.8p1", -3}, {"+2", 2},        {"1e-400", 0},    {"0X_1P-1", 0.5},   {"1E1_0", 1e10},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.in);
    ASSERT_TRUE(ParseFloat(c.in).has_value());
    EXPECT_EQ(*ParseFloat(c.in), c.want);
  }
  EXPECT_EQ(ParseFloat("-Infinity"), -INFINITY);
  EXPECT_EQ(ParseFloat("inF"), INFINITY);
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value_or(0)));
  for (std::string_view bad : {"", " 1", "1 ", "0x10", "1e", "1e+", "1__0", "_1", "1_", "1_.5", "1._5", ".",
                               "1e400", "-1e400", "0x1p", "infin", "nan(1)", "1.2.3", "0b101", "1,5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseFloat(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace tarvik
