#include "music/lyrics_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik::music {
namespace {

using namespace detail;
using Lines = std::vector<LyricLine>;

TEST(ParseLRC, ReadsEveryTimeTagForm) {
  struct Case {
    std::string in;
    Lines want;
  } cases[] = {
      {"[00:12.3]a", {{12300, "a"}}},
      {"[00:12.34]a", {{12340, "a"}}},
      {"[00:12.345]a", {{12345, "a"}}},
      {"[00:12]a", {{12000, "a"}}},
      {"[00:12:50]a", {{12500, "a"}}},  // fraction after a colon
      {"[0:75]a", {{75000, "a"}}},      // seconds are not range-checked
      {"[123:45.678]far", {{123 * 60000 + 45678, "far"}}},
      {"[01:02.03][00:10.00]Hi", {{10000, "Hi"}, {62030, "Hi"}}},
      {"  [00:01.00]  Hi  \r", {{1000, "Hi"}}},
      {"[00:05.00]", {{5000, ""}}},
      {"[00:05.00]\u3000\r\n", {{5000, ""}}},
      // The blank ends the run of tags; the second one is text.
      {"[00:01.00] [00:05.00]x", {{1000, "[00:05.00]x"}}},
      {"[ar:Someone]\n[offset:+500]\nplain text\n", {}},
      {"[1234:00]x\n[00:123]x\n[00:12.]x\n[00:12.3456]x\n[０0:12]x\n [00:xx]", {}},
      {"[00:01]a\xffz", {{1000, "a\ufffdz"}}},  // a stray byte reads as U+FFFD
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseLRC(c.in), c.want);
  }
}

// A NetEase-style lyric: CRLF line ends, credit lines and a banner on top, three fraction widths, a line with
// two tags and another line at the same time as its second tag.
constexpr std::string_view kNeteaseLyric =
    "[by:某用户]\r\n"
    "[00:00.000] 作词 : 林某\r\n"
    "[00:00.500] 作曲 : 陈某\r\n"
    "[00:01.000] 编曲 : 王某\r\n"
    "[00:01.500]【 本歌曲来自 云上工作室 】\r\n"
    "[00:15.20]清晨的风吹过小镇\r\n"
    "[00:19.8]我在路口等你回来\r\n"
    "[00:24:35]  旧车站的钟又慢了一点  \r\n"
    "[00:30.12][01:10.50]就让歌声替我说再见\r\n"
    "[00:36.00]\r\n"
    "[01:10.50]（和声）再见\r\n";

TEST(ParseLRC, NeteaseLyricSortsStablyAndLosesItsCredits) {
  Lines lines = ParseLRC(kNeteaseLyric);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], (LyricLine{0, "作词 : 林某"}));
  EXPECT_EQ(lines[3], (LyricLine{1500, "【 本歌曲来自 云上工作室 】"}));
  // Equal times keep the order in which they appear in the text.
  EXPECT_EQ(lines[9], (LyricLine{70500, "就让歌声替我说再见"}));
  EXPECT_EQ(lines[10], (LyricLine{70500, "（和声）再见"}));

  EXPECT_EQ(RenderLRC(DropCredits(lines)),
            "[00:15.20]清晨的风吹过小镇\n"
            "[00:19.80]我在路口等你回来\n"
            "[00:24.35]旧车站的钟又慢了一点\n"
            "[00:30.12]就让歌声替我说再见\n"
            "[00:36.00]\n"  // blank lines after the first lyric line stay
            "[01:10.50]就让歌声替我说再见\n"
            "[01:10.50]（和声）再见");
}

TEST(ParseLRC, RenderNormalisesAnLRCLIBLyric) {
  constexpr std::string_view in =
      "[ar:The Paper Lanterns]\n"
      "[ti:Harbour Lights]\n"
      "[length: 03:12]\n"
      "[offset:+250]\n"
      "[00:25.999]Every ship comes home\n"
      "[00:10.05]Harbour lights are fading slow\n"
      "an untimed line\n"
      "[00:14.60][00:40.00]Keep the lantern burning\n"
      "[101:02.5]Long after the tide\n";
  EXPECT_EQ(RenderLRC(ParseLRC(in)),
            "[00:10.05]Harbour lights are fading slow\n"
            "[00:14.60]Keep the lantern burning\n"
            "[00:25.99]Every ship comes home\n"  // cut to hundredths, not rounded
            "[00:40.00]Keep the lantern burning\n"
            "[101:02.50]Long after the tide");
}

TEST(ParseLRC, BoundsTextRepeatedByManyTags) {
  // 1 MB of tags in front of a 1 KiB text would expand to 200 MB of lines.
  std::string in;
  for (int i = 0; i < 200000; ++i) in += "[0:0]";
  in += std::string(1024, 'x');
  Lines lines = ParseLRC(in);
  EXPECT_EQ(lines.size(), kMaxLRCTextBytes / 1024);
  EXPECT_EQ(lines.back().text.size(), 1024u);
}

TEST(RenderLRC, WritesTruncatedHundredthsAndWideMinutes) {
  struct Case {
    Lines in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{61234, "x"}}, "[01:01.23]x"},
      {{{5999999, "a"}, {6000000, ""}}, "[99:59.99]a\n[100:00.00]"},
      {{{9, "b"}, {0, "a"}}, "[00:00.00]b\n[00:00.00]a"},  // the given order, no sorting
      {{{60039999, "z"}}, "[1000:39.99]z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RenderLRC(c.in), c.want);
  }
}

TEST(FracToMs, ScalesByDigitCount) {
  EXPECT_EQ(fracToMs(""), 0);
  EXPECT_EQ(fracToMs("5"), 500);
  EXPECT_EQ(fracToMs("05"), 50);
  EXPECT_EQ(fracToMs("005"), 5);
  EXPECT_EQ(fracToMs("x1"), 0);
}

TEST(IsCredit, LabelsBeforeTheFirstColon) {
  std::string label24 = "词";
  for (int i = 0; i < 23; ++i) label24 += "啊";
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", true},
      {" \u3000 ", true},
      {"作词 : 某人", true},
      {"作曲：某人", true},
      {"Composer: X", true},
      {"Mixed by: X", true},
      {"LYRICS BY: X", true},
      {"制作人 Producer：X", true},
      {"Stop: wait for me", true},  // "op" is a keyword stem
      {"【 本歌曲来自 云上工作室 】", true},
      {"【伴奏】 再来", false},
      {"Hello", false},
      {"她说：别走", false},
      {"Note: hold on", false},
      {": 作词", false},          // the colon comes first
      {"：作词: x", false},       // the first colon decides, full-width or not
      {label24 + ":x", true},     // 24 code points before the colon
      {label24 + "啊:x", false},  // 25
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isCredit(c.text), c.want);
  }
}

TEST(DropCredits, DropsOnlyTheLeadingRun) {
  Lines in = {{0, "作词：X"}, {1, "作曲：Y"}, {2, ""}, {3, "Hello"}, {4, "编曲：Z"}};
  EXPECT_EQ(DropCredits(in), (Lines{{3, "Hello"}, {4, "编曲：Z"}}));
  EXPECT_EQ(DropCredits({{0, "作词：X"}, {1, "【 banner 】"}}), Lines{});
}

TEST(NameRules, HalfWidthSquashAndNormalize) {
  EXPECT_EQ(toHalfWidth("Ｈｅｌｌｏ　ＷＯＲＬＤ！～（）"), "hello world!~()");
  EXPECT_EQ(toHalfWidth("ÄΣ【Ａ】"), "äσ【a】");              // lower-case beyond ASCII; 【】 stay
  EXPECT_EQ(squashName("Café ²Ⅻ 9-5, 晴天!"), "Café95晴天");  // ² (No) and Ⅻ (Nl) are not digits

  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ｈｅｌｌｏ　Ｗｏｒｌｄ (Live)", "helloworld"},
      {"[Intro]", "intro"},  // nothing outside brackets: fall back to all of it
      {"Song (A) [B]", "song"},
      {"A (feat. B) [Live]", "a"},
      {"晴天【伴奏】", "晴天"},
      {"晴天（Live）", "晴天"},      // full-width parentheses fold first
      {"晴天\u3000(Live)", "晴天"},  // so does the ideographic space
      {"Song (Live]", "song"},       // openers and closers need not pair
      {"(Intro) Song", "introsong"},
      {"Song 2 (2019 Remaster)", "song2"},
      {"Song (Live\xff)", "song"},  // a stray byte inside the brackets still matches
      {"!!! (...)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeName(c.in), c.want);
  }
}

TEST(NameRules, VersionMarkersCountOnlyInsideBrackets) {
  struct Case {
    std::string in;
    NameSet want;
  } cases[] = {
      {"Song (Live Remix)", {"live", "remix"}},
      {"Live Song", {}},  // outside brackets a marker word does not count
      {"Forever (LIVE)", {"live"}},
      {"Song (Live) [Demo]", {"live", "demo"}},
      {"晴天（伴奏）", {"伴奏"}},
      {"晴天【钢琴版】", {"钢琴版"}},
      {"Song (Off Vocal Ver.)", {"off vocal"}},
      {"Song (feat. B)", {}},  // a bracket group without a marker word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(versionMarkers(c.in), c.want);
  }
}

TEST(NameRules, ArtistAliasesAndSplitting) {
  EXPECT_EQ(artistAliases("歌手 (Singer)"), (NameSet{"歌手", "歌手singer", "singer"}));
  EXPECT_EQ(artistAliases(" - "), NameSet{});

  struct Case {
    std::string in;
    NameSet want;
  } cases[] = {
      {"A & B/C", {"a", "b", "c", "abc"}},
      {"周杰伦、费玉清", {"周杰伦", "费玉清", "周杰伦费玉清"}},
      {"A;;B", {"a", "b", "ab"}},
      {",/", {}},
      // "feat." is no separator: the whole name is one key.
      {"Alan Walker feat. Ava", {"alanwalkerfeatava"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitLyricArtists(c.in), c.want);
  }
}

TEST(LyricsMatches, LengthVersionTitleAndArtistSteps) {
  struct Case {
    const char* what;
    std::string title, artist;
    int64_t lengthMs;
    LyricCandidate song;
    bool want;
  } cases[] = {
      {"same track", "Song", "A", 200000, {1, "Song", 205000, {"A"}}, true},
      {"5000 ms shorter", "Song", "A", 205000, {1, "Song", 200000, {"A"}}, true},
      {"5001 ms apart", "Song", "A", 200000, {1, "Song", 205001, {"A"}}, false},
      {"no wanted length", "Song", "A", 0, {1, "Song", 0, {"A"}}, false},
      {"no candidate length", "Song", "A", 200000, {1, "Song", 0, {"A"}}, false},
      {"live wanted", "Song (Live)", "A", 200000, {1, "Song", 200000, {"A"}}, false},
      {"live candidate", "Song", "A", 200000, {1, "Song (Live)", 200000, {"A"}}, false},
      {"live in both", "Song (live)", "A", 200000, {1, "Song（LIVE）", 200000, {"A"}}, true},
      {"feat. in the title", "Song (feat. B)", "A", 200000, {1, "Song", 200000, {"A"}}, true},
      {"other title", "Song", "A", 200000, {1, "Song Two", 200000, {"A"}}, false},
      {"full-width title", "Ｓｏｎｇ　Ｏｎｅ", "A", 200000, {1, "song one", 200000, {"A"}}, true},
      {"one of several wanted", "Song", "A & B/C", 200000, {1, "Song", 200000, {"x", "c"}}, true},
      {"bracketed alias", "Song", "Singer", 200000, {1, "Song", 200000, {"歌手 (Singer)"}}, true},
      {"other artist", "Song", "A", 200000, {1, "Song", 200000, {"B"}}, false},
      {"no artists", "Song", "A", 200000, {1, "Song", 200000, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LyricsMatches(c.title, c.artist, "any album", c.lengthMs, c.song), c.want);
  }
}

}  // namespace
}  // namespace tarvik::music
