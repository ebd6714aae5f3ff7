#include "music/prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvik::music {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string player;
  Clock::time_point at;
};

// The burst loop with the work for each player replaced by a recorder.
class BurstTest : public ::testing::Test {
 protected:
  BurstTest() {
    w_.prefetchHook = [this](const Context&, const std::string& player) {
      std::lock_guard l(mu_);
      seen_.push_back({player, Clock::now()});
    };
  }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

  MediaWatcher w_{nullptr, nullptr, nullptr, nullptr};
  Channel<desktop::TrackEvent> events_{8};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(BurstTest, OneBurstOnePrefetchPerPlayerAfter800ms) {
  auto cc = WithCancel(Context::Background());
  std::thread loop([&] { w_.Loop(cc.ctx, events_); });
  Clock::time_point first = Clock::now();
  // Five events of one player within 300 ms, and one of a second player.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(events_.TrySend({"org.mpris.MediaPlayer2.a"}));
    std::this_thread::sleep_for(60ms);
  }
  ASSERT_TRUE(events_.TrySend({"org.mpris.MediaPlayer2.b"}));
  for (int i = 0; i < 100 && seen().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // room for a wrong third
  auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].player, "org.mpris.MediaPlayer2.a");
  EXPECT_EQ(got[1].player, "org.mpris.MediaPlayer2.b");
  // Handled 800 ms after the burst's first event, not after its last.
  EXPECT_GE(got[0].at - first, MediaWatcher::kBurst);
  EXPECT_LT(got[0].at - first, MediaWatcher::kBurst + 290ms);

  // A later event starts a new burst; closing the queue ends the loop.
  ASSERT_TRUE(events_.TrySend({"org.mpris.MediaPlayer2.a"}));
  for (int i = 0; i < 100 && seen().size() < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen().size(), 3u);
  events_.Close();
  loop.join();
  cc.cancel();
}

TEST(Claim, TenMinutesAnd64Tracks) {
  Clock::time_point now = Clock::now();
  MediaWatcher w(nullptr, nullptr, nullptr, nullptr, [&now] { return now; });
  auto track = [](int i) {
    desktop::Media m;
    m.title = "Song " + std::to_string(i);
    m.artist = "A";
    m.lengthMs = 200000;
    return m;
  };
  EXPECT_TRUE(w.Claim(track(0)));
  now += 9min;
  EXPECT_FALSE(w.Claim(track(0)));
  desktop::Media spelledOtherwise = track(0);
  spelledOtherwise.title = "song  0";
  EXPECT_FALSE(w.Claim(spelledOtherwise));  // the same key
  now += 2min;
  EXPECT_TRUE(w.Claim(track(0)));  // 11 minutes after the first claim
  // 63 more tracks fill the table to 64; the 65th distinct one clears it, so track 0 is new again.
  for (int i = 1; i < 64; ++i) EXPECT_TRUE(w.Claim(track(i)));
  EXPECT_FALSE(w.Claim(track(0)));
  EXPECT_TRUE(w.Claim(track(64)));
  EXPECT_TRUE(w.Claim(track(0)));
}

}  // namespace
}  // namespace tarvik::music
