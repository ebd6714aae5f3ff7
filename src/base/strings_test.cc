/*
 * Pins the edge cases of trimming by a set of bytes and of splitting text into lines or at a
 * separator, chiefly empty input, empty pieces and stray CRs.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(TrimChars, RemovesSetFromBothEnds) {
  EXPECT_EQ(TrimChars("\"'Adwaita\"'", "\"'"), "Adwaita");
  EXPECT_EQ(TrimChars("\"\"", "\""), "");
  EXPECT_EQ(TrimChars("a\"b", "\""), "a\"b");
}

TEST(Split, LinesAndSeparators) {
  // One CR at most goes with its LF, so "c\r\r\n" keeps "c\r".
  EXPECT_EQ(Lines("a\nb\r\nc\r\r\nd"), (Pieces{"a", "b", "c\r", "d"}));
  EXPECT_EQ(Lines("a\n\nb\n"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(Lines(""), Pieces{});
  EXPECT_EQ(Lines("\r\n"), Pieces{""});
  std::string longLine(100000, 'x');
  EXPECT_EQ(Lines(longLine + "\nend"), (Pieces{longLine, "end"}));

  EXPECT_EQ(Split(":a::b:", ':'), (Pieces{"", "a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), Pieces{""});
}

}  // namespace
}  // namespace tarvik
