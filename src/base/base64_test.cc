/*
 * Checks both encoders against known texts, then runs the decoder over a table in which an empty
 * optional means that an error is expected.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarvik {
namespace {

TEST(Base64, Variants) {
  EXPECT_EQ(Base64URLEncode("\xfb\xff\xfe"), "-__-");
  // 16 bytes are five full groups and one byte over, 20 + 2 characters; 32 bytes leave two over,
  // 40 + 3.
  EXPECT_EQ(Base64URLEncode(std::string(16, 'x')).size(), 22u);
  EXPECT_EQ(Base64URLEncode(std::string(32, 'x')).size(), 43u);
  EXPECT_EQ(Base64StdEncode("hi?>"), "aGk/Pg==");
  EXPECT_EQ(Base64StdEncode("hi?"), "aGk/");
  EXPECT_EQ(Base64StdEncode("h"), "aA==");

  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"aGk/Pg==", "hi?>"},
      {"aGk/\r\nPg=\n=", "hi?>"},
      {"aGl=", "hi"},  // unused low bits are not checked
      {"", ""},
      {"aGk/Pg", std::nullopt},
      {"aGk/Pg==x", std::nullopt},
      {"aGk/Pg==aGk=", std::nullopt},
      {"aG k/Pg=", std::nullopt},
      {"aGk-Pg==", std::nullopt},
      {"aGk_Pg==", std::nullopt},
      {"a===", std::nullopt},
      {"aG=k", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Base64StdDecode(c.in);
    // ASSERT leaves the test on a mismatch, so `*r` below is never read from an error.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }
}

}  // namespace
}  // namespace tarvik
