#include "ncm/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "ncm/queue_for_test.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace tarvik::ncm {
namespace {

using fixture::QueueEntry;
using fixture::QueueJSON;

TEST(JsonInt64, ReadsTheLenientForms) {
  struct Case {
    std::string_view raw;  // the value's JSON text as written
    int64_t want;
  };
  const Case cases[] = {
      {"123", 123},
      {R"("123")", 123},
      {"1.9", 1},
      {"-1.9", -1},
      {"1.5e2", 150},
      {R"("150.9")", 150},
      {R"("1e3")", 1000},
      {R"("+5")", 5},
      {R"("010")", 10},
      {"null", 0},
      {R"("")", 0},
      {R"("null")", 0},
      {R"(""null"")", 0},  // every quote at either end goes
      {R"("""")", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9.2233720368547758e18", INT64_MIN},  // -2^63 as a float is still in range
      {R"("0x1p4")", 16},                     // the float reader's hex form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = JsonInt64(c.raw);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Text that is not a number, and numbers without an int64 value: NaN, the infinities and anything whose
// integer part lies outside the signed 64-bit range (2^63 itself included) are refused with the same
// error as other non-integers, never converted.
TEST(JsonInt64, RefusesWhatHasNoInt64Value) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  const Case cases[] = {
      {"true", R"(ncm: "true" 不是整数: parsing "true": invalid syntax)"},
      {R"("abc")", R"(ncm: "abc" 不是整数: parsing "abc": invalid syntax)"},
      {R"("NaN")", R"(ncm: "NaN" 不是整数: parsing "NaN": invalid syntax)"},
      {R"("-Infinity")", R"(ncm: "-Infinity" 不是整数: parsing "-Infinity": invalid syntax)"},
      {R"("inf")", R"(ncm: "inf" 不是整数: parsing "inf": invalid syntax)"},
      {"1e30", R"(ncm: "1e30" 不是整数: parsing "1e30": invalid syntax)"},
      {"-1e30", R"(ncm: "-1e30" 不是整数: parsing "-1e30": invalid syntax)"},
      {"1e400", R"(ncm: "1e400" 不是整数: parsing "1e400": invalid syntax)"},
      {"9223372036854775808",
       R"(ncm: "9223372036854775808" 不是整数: parsing "9223372036854775808": value out of range)"},
      {R"("99999999999999999999")",
       R"(ncm: "99999999999999999999" 不是整数: parsing "99999999999999999999": value out of range)"},
      {R"(" 5")", R"(ncm: " 5" 不是整数: parsing " 5": invalid syntax)"},
      {"[1]", R"(ncm: "[1]" 不是整数: parsing "[1]": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = JsonInt64(c.raw);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The lenient integers inside a whole queue: the raw text is rebuilt from the parsed value, so strings,
// floats and null give what the raw forms give, and a bad one fails the whole queue.
TEST(ParseQueueJSON, ReadsFieldsAndLenientNumbers) {
  std::string text = R"({"list":[
    {"displayOrder":"3","randomOrder":3.0,"extra":{"deep":[1,2]},
     "track":{"id":"1901371647","name":"晴天","duration":269.9e3,
              "artists":[{"name":"A"},{"name":""},{"name":"B"}],
              "album":{"name":"叶惠美","picUrl":"https://p1.music.126.net/x.jpg"}}},
    {"DisplayOrder":null,"RANDOMORDER":3,"Track":{"ID":7,"Name":"solo","Artists":[{"Name":"C"}],"duration":null}},
    {}
  ]})";
  auto q = ParseQueueJSON(text);
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  ASSERT_EQ(q->Tracks().size(), 3u);
  const Track& t = q->Tracks()[0];
  EXPECT_EQ(t.songID, 1901371647);
  EXPECT_EQ(t.title, "晴天");
  EXPECT_EQ(t.artist, "A、B");
  EXPECT_EQ(t.album, "叶惠美");
  EXPECT_EQ(t.picURL, "https://p1.music.126.net/x.jpg");
  EXPECT_EQ(t.durationMs, 269900);
  EXPECT_EQ(t.displayOrder, 3);
  EXPECT_EQ(t.randomOrder, 3);
  const Track& u = q->Tracks()[1];
  EXPECT_EQ(u.songID, 7);
  EXPECT_EQ(u.title, "solo");
  EXPECT_EQ(u.artist, "C");
  EXPECT_EQ(u.durationMs, 0);
  EXPECT_EQ(u.displayOrder, 0);
  EXPECT_EQ(u.randomOrder, 3);
  EXPECT_EQ(q->Tracks()[2].title, "");
}

TEST(ParseQueueJSON, Failures) {
  struct Case {
    std::string text;
    std::string want;  // the whole error text, or its start when it ends in "…"
  };
  const Case cases[] = {
      {R"({"list":[{"displayOrder":true}]})",
       R"(ncm: 队列 JSON 解析失败（32 字符）: ncm: "true" 不是整数: parsing "true": invalid syntax)"},
      // Containers and strings are shown as the client wrote them.
      {R"({"list":[{"track":{"id":{"a":[1,"x"]}}}]})",
       R"(ncm: 队列 JSON 解析失败（41 字符）: ncm: "{\"a\":[1,\"x\"]}" 不是整数: …)"},
      {R"({"list":[{"randomOrder":"5\""}]})",
       R"(ncm: 队列 JSON 解析失败（32 字符）: ncm: "5\\" 不是整数: …)"},
      {R"({"list":[{"randomOrder":"NaN"}]})",
       R"(ncm: 队列 JSON 解析失败（32 字符）: ncm: "NaN" 不是整数: …)"},
      {R"({"list":[{"track":{"name":5}}]})", "ncm: 队列 JSON 解析失败（31 字符）: …"},
      {R"({"list":[]} x)", "ncm: 队列 JSON 解析失败（13 字符）: …"},
      {R"({"list":[)", "ncm: 队列 JSON 解析失败（9 字符）: …"},
      {"", "ncm: 队列 JSON 解析失败（0 字符）: …"},
      {R"({"list":[]})", "ncm: 队列是空的"},
      {R"({"list":null})", "ncm: 队列是空的"},
      {R"({"other":[1]})", "ncm: 队列是空的"},
      {"null", "ncm: 队列是空的"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = ParseQueueJSON(c.text);
    ASSERT_FALSE(q.has_value());
    std::string_view want = c.want;
    if (want.ends_with("…")) {
      EXPECT_THAT(q.error().Text(), ::testing::StartsWith(want.substr(0, want.size() - 3)));
    } else {
      EXPECT_EQ(q.error().Text(), want);
    }
  }
}

// A queue from (display, shuffle, song id) triples, in stored order.
Queue queueOf(std::initializer_list<std::tuple<int64_t, int64_t, int64_t>> entries) {
  std::vector<Track> tracks;
  for (auto [d, r, id] : entries) {
    Track t;
    t.songID = id;
    t.title = std::to_string(id);
    t.displayOrder = d;
    t.randomOrder = r;
    tracks.push_back(t);
  }
  return Queue(std::move(tracks));
}

std::vector<int64_t> nextIDs(const Queue& q, size_t i) {
  std::vector<int64_t> ids;
  for (const Track& t : q.NextCandidates(i)) ids.push_back(t.songID);
  return ids;
}

TEST(NextCandidates, ListOrderThenShuffleOrderWithoutWrapping) {
  // Display 0, 1, 2 with shuffle 2, 0, 1.
  Queue q = queueOf({{0, 2, 10}, {1, 0, 11}, {2, 1, 12}});
  EXPECT_THAT(nextIDs(q, 0), ::testing::ElementsAre(11));  // shuffle 2 is the last: nothing follows
  EXPECT_THAT(nextIDs(q, 1), ::testing::ElementsAre(12));  // both orders name the same song: once
  EXPECT_THAT(nextIDs(q, 2), ::testing::ElementsAre(10));  // list end: only the shuffle successor
  EXPECT_THAT(nextIDs(q, 3), ::testing::IsEmpty());
  EXPECT_THAT(nextIDs(q, SIZE_MAX), ::testing::IsEmpty());

  // Stored out of order, with gaps and negative positions: both lists, list order first.
  Queue gaps = queueOf({{40, -5, 1}, {-3, 7, 2}, {10, 100, 3}, {25, 8, 4}});
  EXPECT_THAT(nextIDs(gaps, 1), ::testing::ElementsAre(3, 4));
  EXPECT_THAT(nextIDs(gaps, 0), ::testing::ElementsAre(2));  // list end; shuffle -5 → 7
  EXPECT_THAT(nextIDs(gaps, 2), ::testing::ElementsAre(4));  // 10 → 25; shuffle 100 is the last

  // The same song twice in the queue is given once, whichever entries hold it.
  Queue twice = queueOf({{0, 0, 5}, {1, 2, 9}, {2, 1, 9}});
  EXPECT_THAT(nextIDs(twice, 0), ::testing::ElementsAre(9));

  // Equal positions keep the stored order, and an equal position is not "after": from display 0 the next
  // is the first stored entry at display 1; from either entry at display 1 the next is display 2.
  Queue ties = queueOf({{1, 0, 21}, {0, 0, 20}, {1, 0, 22}, {2, 0, 23}});
  EXPECT_THAT(nextIDs(ties, 1), ::testing::ElementsAre(21));
  EXPECT_THAT(nextIDs(ties, 0), ::testing::ElementsAre(23));
  EXPECT_THAT(nextIDs(ties, 2), ::testing::ElementsAre(23));
}

TEST(Find, MatchesFoldedTextLengthAndArtistTokens) {
  std::vector<Track> tracks(5);
  tracks[0] = {1, "Hello World", "B、C", "Album One", "", 202000, 0, 0};
  tracks[1] = {2, "Hello World", "D", "", "", 200000, 1, 1};
  tracks[2] = {3, "晴天", "周杰伦", "叶惠美", "", 269000, 2, 2};
  tracks[3] = {4, "Edge", "", "", "", INT64_MAX, 3, 3};
  tracks[4] = {5, "晴天", "周杰伦", "叶惠美", "", 269000, 4, 4};  // a later copy never wins
  Queue q(tracks);
  struct Case {
    const char* name;
    std::string_view title, artist, album;
    int64_t lengthMs;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"case and spacing", "hello  world", "", "", 200000, 0},
      {"2000 ms either way", "Hello World", "C", "", 204000, 0},
      {"2001 ms off (202 s against 204.001 s)", "Hello World", "C", "", 204001, std::nullopt},
      {"200 s against 202 s", "Hello World", "", "album one", 200000, 0},
      {"length rules out the first", "Hello World", "", "", 199999, 1},
      {"shared token b", "Hello World", "A/B", "", 200000, 0},
      {"no shared artist", "Hello World", "A/E", "", 200000, std::nullopt},
      {"other artist, other entry", "Hello World", "d", "", 201000, 1},
      {"album must match", "Hello World", "", "Album Two", 200000, std::nullopt},
      {"album folds", "HELLOWORLD", "", "ALBUM　ONE", 202000, 0},
      {"first in stored order", "晴天", "周杰伦", "叶惠美", 269500, 2},
      {"empty title", "", "", "", 200000, std::nullopt},
      {"blank title", " \t", "", "", 200000, std::nullopt},
      {"no overflow at the extremes", "Edge", "", "", INT64_MIN, std::nullopt},
      {"extreme length matches itself", "edge", "", "", INT64_MAX - 2000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q.Find(c.title, c.artist, c.album, c.lengthMs), c.want);
  }
}

// Load over a real store: the queue file written in pieces by libleveldb, some in the live log.
TEST(Load, ReadsTheQueueFileOfAStore) {
  testing::TempDir dir;
  std::vector<QueueEntry> entries = fixture::SampleQueue(60);
  std::string text = QueueJSON(entries);
  {
    fixture::StoreWriter w(dir / "db");
    fixture::PutQueueFile(w, text, 1500);
    w.Compact();
    fixture::PutQueueFile(w, text, 1500);  // newer copies of every piece, in the log
  }
  auto q = Load(Context::Background(), dir / "db");
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  ASSERT_EQ(q->Tracks().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(q->Tracks()[i].songID, entries[i].id);
    EXPECT_EQ(q->Tracks()[i].title, entries[i].name);
    EXPECT_EQ(q->Tracks()[i].randomOrder, entries[i].randomOrder);
  }
}

TEST(Load, Failures) {
  testing::TempDir dir;
  dir.Write("file", "x");
  {
    fixture::StoreWriter w(dir / "other");
    w.Put(fixture::IdbKey(1, 5, 1, "k"), fixture::IdbValue(fixture::V8Chunk("webdata\\file\\x", "{}", 0)));
  }
  {
    fixture::StoreWriter w(dir / "empty");
    fixture::PutQueueFile(w, R"({"list":[]})");
  }
  auto errText = [](const Result<Queue>& q) {
    return q.has_value() ? std::string("no error") : q.error().Text();
  };

  auto missing = Load(Context::Background(), dir / "nowhere");
  EXPECT_THAT(errText(missing), ::testing::StartsWith("ncm: 打不开数据目录: "));
  EXPECT_TRUE(!missing && missing.error().Is(ErrKind::kNotExist));
  EXPECT_EQ(errText(Load(Context::Background(), dir / "file")), "ncm: " + (dir / "file") + " 不是目录");
  EXPECT_EQ(errText(Load(Context::Background(), dir / "other")),
            "ncm: 没找到 webdata\\file\\lastTimePlayingList 的任何分块");
  EXPECT_EQ(errText(Load(Context::Background(), dir / "empty")), "ncm: 队列是空的");

  testing::EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  home.Set(nullptr);
  xdg.Set(nullptr);
  EXPECT_THAT(errText(Load(Context::Background(), "")), ::testing::StartsWith("ncm: 找不到配置目录: ncm: "));
}

}  // namespace
}  // namespace tarvik::ncm
