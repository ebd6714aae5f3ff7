#include "music/queue_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ncm/queue_for_test.h"
#include "ncm/store.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarvik::music {
namespace {

namespace fx = ncm::fixture;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kReadLine = "[队列] 已读到";
constexpr std::string_view kComplaint = "[队列] 读不到网易云的播放队列，下一首预取关掉: ";

// A HOME of its own with the client's store where DefaultDir finds it, a clock the test moves, and the
// log lines of the cache.
class QueueCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Set(dir_.Path().c_str());
    xdg_.Set(nullptr);
    auto d = ncm::DefaultDir();
    ASSERT_TRUE(d.has_value());
    storeDir_ = *d;
  }

  // Replaces the store with one whose queue file holds `entries`.
  void writeStore(const std::vector<fx::QueueEntry>& entries) {
    std::filesystem::remove_all(storeDir_);
    std::filesystem::create_directories(storeDir_);
    fx::StoreWriter w(storeDir_);
    fx::PutQueueFile(w, fx::QueueJSON(entries), 700);
  }
  void removeStore() { std::filesystem::remove_all(storeDir_); }

  QueueLookup lookup(const fx::QueueEntry& e) {
    desktop::Media m;
    m.title = e.name;
    m.artist = e.artists.empty() ? "" : e.artists[0];
    m.album = e.album;
    m.lengthMs = e.duration;
    return cache_.Lookup(Context::Background(), m);
  }
  void advance(Duration d) { now_.store(now_.load() + d); }
  size_t reads() const { return log_.With(kReadLine).size(); }
  size_t complaints() const { return log_.With(kComplaint).size(); }

  testing::TempDir dir_;
  testing::EnvGuard home_{"HOME"};
  testing::EnvGuard xdg_{"XDG_CONFIG_HOME"};
  std::string storeDir_;
  testing::LogCapture log_;
  std::atomic<Clock::time_point> now_{Clock::time_point{} + std::chrono::hours(1)};
  QueueCache cache_{[this] { return now_.load(); }};
};

fx::QueueEntry entry(int64_t id, std::string name, int64_t display, int64_t random) {
  return {id,
          std::move(name),
          {"歌手" + std::to_string(id)},
          "专辑",
          "https://p1.music.126.net/" + std::to_string(id) + ".jpg",
          200000 + id,
          display,
          random};
}

// The queue read end to end from the store under HOME: the hint and the next tracks of the playing one.
// A track found in the queue held never causes a read, however old the queue; a track not in it causes
// a read only 30 s after the last good one.
TEST_F(QueueCacheTest, ReadsOnMissesAtMostEvery30Seconds) {
  std::vector<fx::QueueEntry> q = {entry(11, "晴天", 0, 2), entry(12, "七里香", 1, 0),
                                   entry(13, "夜曲", 2, 1)};
  writeStore(q);

  QueueLookup got = lookup(q[1]);
  EXPECT_EQ(got.hint.songID, 12);
  EXPECT_EQ(got.hint.picURL, "https://p1.music.126.net/12.jpg");
  ASSERT_EQ(got.next.size(), 1u);  // list and shuffle order both name 夜曲
  EXPECT_EQ(got.next[0].songID, 13);
  EXPECT_EQ(got.next[0].title, "夜曲");
  EXPECT_EQ(got.next[0].artist, "歌手13");
  EXPECT_EQ(got.next[0].durationMs, 200013);
  EXPECT_THAT(log_.With(kReadLine), ::testing::ElementsAre(::testing::HasSubstr("[队列] 已读到 3 首\n")));

  // The client moves on to a new queue; the held one is not read again within 30 s.
  fx::QueueEntry added = entry(14, "稻香", 3, 3);
  q.push_back(added);
  writeStore(q);
  advance(seconds(29));
  EXPECT_EQ(lookup(added).hint.songID, 0);
  EXPECT_EQ(lookup(q[0]).hint.songID, 11);
  EXPECT_EQ(reads(), 1u);

  advance(seconds(2));
  got = lookup(added);
  EXPECT_EQ(got.hint.songID, 14);
  EXPECT_TRUE(got.next.empty());  // last in both orders
  EXPECT_EQ(reads(), 2u);

  // Held tracks are answered from memory hours later, even with the store gone.
  removeStore();
  advance(std::chrono::hours(3));
  got = lookup(q[0]);
  EXPECT_EQ(got.hint.songID, 11);
  ASSERT_EQ(got.next.size(), 2u);
  EXPECT_EQ(got.next[0].songID, 12);  // list order
  EXPECT_EQ(got.next[1].songID, 14);  // shuffle order
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(complaints(), 0u);
}

// After a failed read the store is left alone for 5 minutes; a run of failures is logged once, and a
// good read ends the run, so the next failure is logged again. The old queue survives failures.
TEST_F(QueueCacheTest, WaitsFiveMinutesAfterAFailureAndComplainsOncePerRun) {
  fx::QueueEntry song = entry(21, "Hello World", 0, 0);
  fx::QueueEntry other = entry(22, "Other", 1, 1);

  desktop::Media untitled;
  EXPECT_EQ(cache_.Lookup(Context::Background(), untitled).hint.songID, 0);  // no read for no title

  EXPECT_EQ(lookup(song).hint.songID, 0);  // no store at all
  auto lines = log_.With(kComplaint);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(std::string(kComplaint) + "ncm: 打不开数据目录: "));

  writeStore({song, other});
  advance(minutes(5));  // not yet after the wait
  EXPECT_EQ(lookup(song).hint.songID, 0);
  removeStore();
  advance(seconds(1));
  EXPECT_EQ(lookup(song).hint.songID, 0);  // read again and failed again: not logged again
  writeStore({song, other});
  advance(minutes(4));
  EXPECT_EQ(lookup(song).hint.songID, 0);
  EXPECT_EQ(reads(), 0u);
  EXPECT_EQ(complaints(), 1u);

  advance(minutes(1) + seconds(1));
  EXPECT_EQ(lookup(song).hint.songID, 21);
  EXPECT_EQ(reads(), 1u);

  // A broken store (no queue file in it) after a good read: a new run, logged again; the queue held
  // still answers for its tracks.
  {
    std::filesystem::remove_all(storeDir_);
    fx::StoreWriter w(storeDir_);
    w.Put(fx::IdbKey(1, 5, 1, "x"), fx::IdbValue(fx::V8Chunk("webdata\\file\\other", "{}", 0)));
  }
  advance(seconds(31));
  fx::QueueEntry missing = entry(23, "Missing", 2, 2);
  EXPECT_EQ(lookup(missing).hint.songID, 0);
  lines = log_.With(kComplaint);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::HasSubstr("ncm: 没找到 webdata\\file\\lastTimePlayingList 的任何分块"));
  EXPECT_EQ(lookup(other).hint.songID, 22);
}

// Concurrent lookups of a track that needs a read: the reads do not overlap and the first one serves
// everybody, so the store is read once.
TEST_F(QueueCacheTest, ConcurrentLookupsReadOnce) {
  std::vector<fx::QueueEntry> q = fx::SampleQueue(200);
  writeStore(q);
  std::vector<int64_t> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = lookup(q[50 + i]).hint.songID; });
    }
  }
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], q[50 + i].id);
  EXPECT_EQ(reads(), 1u);
}

}  // namespace
}  // namespace tarvik::music
