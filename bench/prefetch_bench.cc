// Time from a track change to the cover and lyrics cache files of the NEXT track existing, over 20
// changes, with the fake music services answering at once: the floor is the prefetcher's 800 ms burst
// wait. A NetEase-like player on a private bus walks a 21-song play queue stored in a LevelDB store under
// a temporary HOME. Prints the median and the maximum. Needs dbus-daemon.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/file_io.h"
#include "music/prefetch.h"
#include "ncm/queue_for_test.h"
#include "ncm/store.h"
#include "tests/support/dbus_fixture.h"
#include "tests/support/fake_music.h"
#include "tests/support/temp_dir.h"

using namespace tarvik;
using namespace std::chrono_literals;

// Publishes each track change on the private bus, then polls the disk for the two cache files of
// the following song, so the time covers the whole path from the signal to the finished files.
int main() {
  constexpr int kChanges = 20;
  testing::PrivateBus bus;
  if (bus.Address().empty()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  testing::TempDir home;
  std::string cacheDir = home.Path() + "/cache";
  // The variables are set before the store directory is looked up and the desktop and resolvers
  // are built, so these work under the temporary HOME. XDG_CACHE_HOME must match `cacheDir`, where
  // the loop below looks for the files.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  setenv("HOME", home.Path().c_str(), 1);
  setenv("XDG_CACHE_HOME", cacheDir.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");

  testing::FakeMusic fake{testing::FakeCatalog{}};
  testing::FakeImageHost images{fake, home.Path() + "/ca.pem"};
  Settings settings;
  settings.neteaseAPI = fake.URL();
  settings.lrclibAPI = fake.URL();
  images.Apply(settings);

  namespace fx = ncm::fixture;
  std::vector<fx::QueueEntry> queue;
  testing::FakeCatalog catalog;
  // One song more than there are changes: the last change plays song 20, and song 21 must exist as
  // its next track.
  for (int64_t id = 1; id <= kChanges + 1; ++id) {
    std::string name = "Song " + std::to_string(id);
    std::string pic = images.PicURL("/" + std::to_string(id) + ".jpg");
    queue.push_back({id, name, {"Singer"}, "Album", pic, 200000 + id, id - 1, id - 1});
    // Name, artist, album, length and picture repeat the queue entry's, so the catalog describes
    // the same song as the queue.
    testing::FakeSong s{id, name, {"Singer"}, "Album", 200000 + id, pic, "[00:01.00]line of " + name + "\n", ""};
    catalog.netease.push_back(s);
  }
  fake.SetCatalog(catalog);
  auto storeDir = ncm::DefaultDir();
  std::filesystem::create_directories(*storeDir);
  {
    // The block ends the writer's life before the watcher is created.
    fx::StoreWriter w(*storeDir);
    fx::PutQueueFile(w, fx::QueueJSON(queue));
  }

  // Written by the loop below and read in the player's handler, hence atomic.
  std::atomic<int> playing{1};
  testing::FakePeer player(bus.Address(), {"org.mpris.MediaPlayer2.cloudmusic"}, [&](const testing::PeerCall& c) {
    if (c.member != "GetAll") return testing::PeerReply::Fail("org.freedesktop.DBus.Error.UnknownProperty", "no");
    int i = playing.load();
    GVariantBuilder md;
    g_variant_builder_init(&md, G_VARIANT_TYPE_VARDICT);
    std::string title = "Song " + std::to_string(i);
    g_variant_builder_add(&md, "{sv}", "xesam:title", g_variant_new_string(title.c_str()));
    g_variant_builder_add(&md, "{sv}", "xesam:artist", g_variant_new_string("Singer"));
    g_variant_builder_add(&md, "{sv}", "xesam:album", g_variant_new_string("Album"));
    // MPRIS lengths are in microseconds, the queue's in milliseconds: song 1 has 200001 ms and
    // reports 200001000.
    g_variant_builder_add(&md, "{sv}", "mpris:length", g_variant_new_int64((200000 + i) * 1000));
    // The file does not exist, so no cover can be read from this path.
    g_variant_builder_add(&md, "{sv}", "mpris:artUrl", g_variant_new_string("file:///nonexistent/cover.jpg"));
    return testing::PeerReply::Value(testing::PlayerProps("Playing", g_variant_builder_end(&md)));
  });

  auto desk = desktop::Desktop::New();
  auto cover = music::NewCoverResolver(1024, settings);
  auto lyrics = music::NewLyricsFetcher(settings);
  if (!desk || !cover || !lyrics) return 1;
  music::QueueCache queueCache;
  music::MediaWatcher watcher(desk->get(), cover.get(), lyrics.get(), &queueCache);
  auto cc = WithCancel(Context::Background());
  // Run holds its thread until the context is cancelled, so it gets one of its own.
  std::thread run([&] { watcher.Run(cc.ctx); });
  std::this_thread::sleep_for(500ms);  // the subscription

  std::vector<double> took;
  for (int i = 1; i <= kChanges; ++i) {
    // Set before the signal goes out, so that a GetAll sent in answer to it already sees the new
    // song.
    playing = i;
    std::string next = "Song " + std::to_string(i + 1);
    // The key needs the next song's own length: for i = 1 it is made from "Song 2" and 200002.
    // With any other value the loop would look for the wrong file names and wait out its 10 s.
    std::string key = music::MediaKey(next, "Singer", "Album", 200000 + i + 1);
    std::string img = cacheDir + "/tarvik/cover/" + key + ".img";
    std::string lyr = cacheDir + "/tarvik/lyrics/" + key + ".lyr";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    // Only a plain string; the real metadata comes from the GetAll reply.
    g_variant_builder_add(&props, "{sv}", "Metadata", g_variant_new_string("changed"));
    auto t0 = Clock::now();
    player.Emit("/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &props, nullptr));
    while (!(Exists(img) && Exists(lyr)) && Clock::now() - t0 < 10s) std::this_thread::sleep_for(2ms);
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(900ms);  // the next change is a burst of its own
  }
  // Cancelling must come before the join, which would otherwise wait for a Run that has no reason
  // to return.
  cc.cancel();
  run.join();
  // Sorting puts the maximum last and the median in the middle; with 20 values, index 10 is the
  // upper of the two middle ones.
  std::sort(took.begin(), took.end());
  std::printf("track change → next track's cover and lyrics cached, %d changes: median %.0f ms, max %.0f ms "
              "(floor: the %lld ms burst wait)\n",
              kChanges, took[took.size() / 2], took.back(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(music::MediaWatcher::kBurst).count()));
  return 0;
}
