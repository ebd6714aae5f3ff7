#include "base/unicode.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(TrimSpace, RemovesOnlyUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\r\n x y \v\f", "x y"},
      {"\u00a0\u3000标题\u2028\u0085", "标题"},
      {"\u1680\u2000\u200a\u202f\u205f a \u2029", "a"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\ufeffx\u180e", "\ufeffx\u180e"},
      {"\xc2 x \xa0", "\xc2 x \xa0"},      // stray bytes are not spaces, even the halves of U+00A0
      {" \u00a0 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Fields, SplitsAtRunsOfUnicodeWhiteSpace) {
  EXPECT_EQ(Fields("  cpu  1 2\u3000 3\n"), (Pieces{"cpu", "1", "2", "3"}));
  EXPECT_EQ(Fields(" \u00a0 "), Pieces{});
  EXPECT_EQ(Fields("a\u200bb c"), (Pieces{"a\u200bb", "c"}));
  // Every ASCII space byte splits; stray bytes (halves of U+00A0 and U+0085) and other control bytes do not.
  EXPECT_EQ(Fields("\xa0x\x85 \t\v\f\r\ny\xc2\x1c\u0085z"), (Pieces{"\xa0x\x85", "y\xc2\x1c", "z"}));
}

TEST(SplitFields, GivesTheFirstFieldsOfFieldsWithoutMore) {
  const char* texts[] = {"", " \u00a0 ", "  cpu  1 2\u3000 3\n", "a\u200bb c",
                         "\xa0x\x85 \t\v\f\r\ny\xc2\x1c\u0085z", "cpu0 1 2 3 4 5 6 7 8 9 10"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Pieces all = Fields(text);
    std::array<std::string_view, 3> f;
    size_t n = SplitFields(text, f);
    ASSERT_EQ(n, std::min<size_t>(all.size(), 3));
    EXPECT_EQ(Pieces(f.begin(), f.begin() + n), Pieces(all.begin(), all.begin() + n));
  }
}

TEST(Case, LowerAndFold) {
  struct Case {
    std::string in, lower, fold;
  } cases[] = {
      {"İ", "i", "İ"},  // simple folding keeps U+0130; only the Turkic rule maps it
      {"ẞ", "ß", "ß"},
      {"ΣΑΣ", "σασ", "σασ"},
      {"ς", "ς", "σ"},
      {"Ǆǅ", "ǆǆ", "ǆǆ"},
      {"Ａ", "ａ", "ａ"},
      {"Ⅻ", "ⅻ", "ⅻ"},
      {"\u212a", "k", "k"},  // Kelvin sign
      {"ſ", "ſ", "s"},
      {"µ", "µ", "μ"},
      {"Ꭰꭰ", "ꭰꭰ", "ᎠᎠ"},  // Cherokee folds to the capitals
      {"ß", "ß", "ß"},      // simple folding never expands to "ss"
      {"a\xff" "b", "a\ufffdb", "a\ufffdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLowerUnicode(c.in), c.lower);
    EXPECT_EQ(CaseFold(c.in), c.fold);
  }
}

}  // namespace
}  // namespace tarvik
