#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(UTF8, InvalidBytesAreReplacedOneByOne) {
  struct Case {
    std::string in, sanitized;
  } cases[] = {
      {"ok 中文 😀", "ok 中文 😀"},
      {"\xe4\xb8", "\ufffd\ufffd"},            // cut short
      {"\xc0\xaf", "\ufffd\ufffd"},            // overlong
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // surrogate
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\ufffd"},                         // an encoded U+FFFD is valid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeUTF8(c.in), c.sanitized);
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.sanitized);
  }
}

}  // namespace
}  // namespace tarvik
