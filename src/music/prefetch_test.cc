#include "music/prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/file_io.h"
#include "ncm/queue_for_test.h"
#include "ncm/store.h"
#include "tests/support/dbus_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_music.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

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
  // Five events of one player spread over 600 ms, and one of a second player.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(events_.TrySend({"org.mpris.MediaPlayer2.a"}));
    if (i == 0) {
      ASSERT_TRUE(events_.TrySend({"org.mpris.MediaPlayer2.b"}));
    }
    if (i < 4) std::this_thread::sleep_for(150ms);
  }
  for (int i = 0; i < 100 && seen().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // room for a wrong third
  auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  // The two prefetches run on threads of their own, in either order.
  std::sort(got.begin(), got.end(), [](const Seen& x, const Seen& y) { return x.player < y.player; });
  EXPECT_EQ(got[0].player, "org.mpris.MediaPlayer2.a");
  EXPECT_EQ(got[1].player, "org.mpris.MediaPlayer2.b");
  // Handled 800 ms after the burst's first event, not after its last (which came 600 ms later).
  for (const auto& g : got) {
    EXPECT_GE(g.at - first, MediaWatcher::kBurst);
    EXPECT_LT(g.at - first, MediaWatcher::kBurst + 550ms);
  }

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

// The whole chain in one process: a NetEase-like player on a private bus announces a new track; the
// prefetcher reads it, finds it in the client's play queue (a LevelDB store under HOME), and fills the
// cover and lyrics caches for it and for the next track of the queue from the fake services, before
// anyone asks.
TEST(PrefetchChain, CurrentAndNextTrackLandInTheCaches) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  testing::TempDir home;
  testing::EnvGuard busEnv("DBUS_SESSION_BUS_ADDRESS"), homeEnv("HOME"), cfgEnv("XDG_CONFIG_HOME"),
      cacheEnv("XDG_CACHE_HOME");
  busEnv.Set(bus.Address().c_str());
  homeEnv.Set(home.Path().c_str());
  cfgEnv.Set(nullptr);
  std::string cacheDir = home.Path() + "/cache";
  cacheEnv.Set(cacheDir.c_str());

  testing::FakeMusic fake{testing::FakeCatalog{}};
  testing::FakeImageHost images{fake, home.Path() + "/ca.pem"};
  Settings settings;
  settings.neteaseAPI = fake.URL();
  settings.lrclibAPI = fake.URL();
  images.Apply(settings);

  // The client's queue: three songs in list order; the catalogue knows their lyrics.
  namespace fx = ncm::fixture;
  std::vector<fx::QueueEntry> queue;
  testing::FakeCatalog catalog;
  for (int64_t id = 1; id <= 3; ++id) {
    std::string name = "Song " + std::to_string(id);
    std::string pic = images.PicURL("/" + std::to_string(id) + ".jpg");
    queue.push_back({id, name, {"Singer"}, "Album", pic, 200000 + id, id - 1, id - 1});
    testing::FakeSong s;
    s.id = id;
    s.name = name;
    s.artists = {"Singer"};
    s.album = "Album";
    s.durationMs = 200000 + id;
    s.picURL = pic;
    s.lrc = "[00:01.00]line of " + name + "\n";
    catalog.netease.push_back(s);
  }
  fake.SetCatalog(catalog);
  auto storeDir = ncm::DefaultDir();
  ASSERT_TRUE(storeDir.has_value());
  std::filesystem::create_directories(*storeDir);
  {
    fx::StoreWriter w(*storeDir);
    fx::PutQueueFile(w, fx::QueueJSON(queue));
  }

  // The player plays the first song; its own cover is missing, so any picture is worth having.
  testing::FakePeer player(bus.Address(), {"org.mpris.MediaPlayer2.cloudmusic"}, [](const testing::PeerCall& c) {
    if (c.member == "GetAll") {
      GVariantBuilder md;
      g_variant_builder_init(&md, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&md, "{sv}", "xesam:title", g_variant_new_string("Song 1"));
      const char* artists[] = {"Singer"};
      g_variant_builder_add(&md, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
      g_variant_builder_add(&md, "{sv}", "xesam:album", g_variant_new_string("Album"));
      g_variant_builder_add(&md, "{sv}", "mpris:length", g_variant_new_int64(200001000));
      g_variant_builder_add(&md, "{sv}", "mpris:artUrl", g_variant_new_string("file:///nonexistent/cover.jpg"));
      return testing::PeerReply::Value(testing::PlayerProps("Playing", g_variant_builder_end(&md)));
    }
    return testing::PeerReply::Fail("org.freedesktop.DBus.Error.UnknownProperty", "no");
  });
  ASSERT_TRUE(player.Connected());

  testing::LogCapture log;
  auto desk = desktop::Desktop::New();
  ASSERT_TRUE(desk);
  auto cover = NewCoverResolver(1024, settings);
  auto lyrics = NewLyricsFetcher(settings);
  ASSERT_TRUE(cover && lyrics);
  QueueCache queueCache;
  MediaWatcher watcher(desk->get(), cover.get(), lyrics.get(), &queueCache);
  auto cc = WithCancel(Context::Background());
  std::thread run([&] { watcher.Run(cc.ctx); });
  for (int i = 0; i < 250 && log.With("[预取] 已开始盯换曲").empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(log.With("[预取] 已开始盯换曲").size(), 1u);

  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&props, "{sv}", "Metadata", g_variant_new_string("changed"));
  player.Emit("/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "PropertiesChanged",
              g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &props, nullptr));

  auto count = [](const std::string& dir, std::string_view suffix) {
    size_t n = 0;
    for (const auto& e : ListDir(dir).value_or({})) n += e.name.ends_with(suffix);
    return n;
  };
  std::string covers = cacheDir + "/tarvik/cover", lyricsDir = cacheDir + "/tarvik/lyrics";
  for (int i = 0; i < 500 && (count(covers, ".img") < 2 || count(lyricsDir, ".lyr") < 2); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  cc.cancel();
  run.join();
  EXPECT_EQ(count(covers, ".img"), 2u) << "covers of the current and the next song";
  EXPECT_EQ(count(lyricsDir, ".lyr"), 2u) << "lyrics of the current and the next song";
  // The queue's hints made the lookups direct: no search at all, one lyric and one picture per song.
  EXPECT_EQ(fake.Count("/api/search"), 0);
  EXPECT_EQ(fake.Count("/api/song/lyric"), 2);
  EXPECT_EQ(log.With("下一首《Song 2》的词也备好了").size(), 1u);
}

}  // namespace
}  // namespace tarvik::music
