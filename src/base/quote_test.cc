/*
 * Checks the quoted form against a table of inputs, from plain and multilingual text to controls,
 * broken UTF-8 and unassigned code points, and checks that an Error formats as its text.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    // The row that starts with NUL gives its length, since a plain literal would end at that byte.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"中文 é 😀 ½ ₂ ©", "\"中文 é 😀 ½ ₂ ©\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark stays
      {"\ufffd", "\"\ufffd\""},    // an encoded replacement character is printable
      {"a\u00a0b\u3000c", R"("a\u00a0b\u3000c")"},
      {"\u2028\u200b\u00ad\ufeff\u0085", R"("\u2028\u200b\u00ad\ufeff\u0085")"},
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
      {"\ue000\u0378", R"("\ue000\u0378")"},  // private use, unassigned
      {"org.mpris.MediaPlayer2.", R"("org.mpris.MediaPlayer2.")"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the escaped form, which stays readable where the input would not.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Quote, ErrorsFormatAsTheirText) {
  EXPECT_EQ(fmt::format("x: {}", Error("a").Wrap("b")), "x: b: a");
}

}  // namespace
}  // namespace tarvik
