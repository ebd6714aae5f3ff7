#include "base/escape.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(Escape, QueryAndPathSegment) {
  EXPECT_EQ(QueryEscape("a b~-_.:/+[]&=%周"), "a+b~-_.%3A%2F%2B%5B%5D%26%3D%25%E5%91%A8");
  EXPECT_EQ(PathEscape("a b$&+:=@/;,?!*'(#%"), "a%20b$&+:=@%2F%3B%2C%3F%21%2A%27%28%23%25");
}

TEST(Escape, FormEncodeSortsKeysStably) {
  EXPECT_EQ(FormEncode({{"type", "1"}, {"s", "Hello World 周"}, {"limit", "10"}}),
            "limit=10&s=Hello+World+%E5%91%A8&type=1");
  EXPECT_EQ(FormEncode({{"b", "2"}, {"a", "x"}, {"B", "0"}, {"a", "y"}}), "B=0&a=x&a=y&b=2");
  EXPECT_EQ(FormEncode({{"ids", "[123]"}}), "ids=%5B123%5D");
}

TEST(ParseQuery, SkipsBadPiecesKeepsOrder) {
  auto q = ParseQuery("token=a%2fb+c&&x;y=1&bad=%zz&name&token=second&p=%E5%91%a8&k=v=w&%=1");
  std::multimap<std::string, std::string> want{
      {"token", "a/b c"}, {"name", ""}, {"token", "second"}, {"p", "周"}, {"k", "v=w"}};
  EXPECT_EQ(q, want);
  EXPECT_EQ(QueryValue("token=a%2fb+c&token=second", "token"), "a/b c");
  EXPECT_EQ(QueryValue("a=1", "missing"), "");
}

TEST(PercentDecode, PlusAndMalformedEscapes) {
  EXPECT_EQ(PercentDecode("a+b%20c", true).value(), "a b c");
  EXPECT_EQ(PercentDecode("a+b%2F", false).value(), "a+b/");
  for (std::string_view bad : {"%", "%2", "%zz", "a%g1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PercentDecode(bad, false).has_value());
  }
}

}  // namespace
}  // namespace tarvik
