#include "desktop/dbus/watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "desktop/dbus/bus.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarvik::desktop {
namespace {

using testing::FakePeer;
using testing::PeerCall;
using testing::PeerReply;
using namespace std::chrono_literals;

PeerReply silent(const PeerCall&) { return PeerReply::Value(nullptr); }

// A PropertiesChanged body of the Player interface: `key` changed, or (with `invalidate`) named as
// invalidated.
GVariant* changed(const char* key, bool invalidate = false) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  if (!invalidate) g_variant_builder_add(&props, "{sv}", key, g_variant_new_string("x"));
  GVariantBuilder gone;
  g_variant_builder_init(&gone, G_VARIANT_TYPE_STRING_ARRAY);
  if (invalidate) g_variant_builder_add(&gone, "s", key);
  return g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &props, &gone);
}

void emitChange(FakePeer& p, const char* key, bool invalidate = false) {
  p.Emit("/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "PropertiesChanged", changed(key, invalidate));
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
    env_.Set(bus_.Address().c_str());
  }
  std::unique_ptr<TrackWatch> watch(const Context& ctx) {
    auto w = WatchTracks(ctx);
    EXPECT_TRUE(w) << w.error().Text();
    return w ? std::move(*w) : nullptr;
  }
  // The next event within 5 s, or "" when none came (or the queue closed).
  static std::string next(TrackWatch& w, Duration wait = 5s) {
    auto got = w.Events().Receive(Context::Background(), wait);
    return got.status == RecvStatus::kOk ? got.value->player : "";
  }

  testing::PrivateBus bus_;
  testing::EnvGuard env_{"DBUS_SESSION_BUS_ADDRESS"};
};

TEST_F(WatchTest, TrackChangesAndNewPlayers) {
  FakePeer early(bus_.Address(), {"org.mpris.MediaPlayer2.early"}, silent);
  testing::LogCapture log;
  auto w = watch(Context::Background());
  ASSERT_TRUE(w);

  // A player that was there before the watch is known through the seed.
  emitChange(early, "Metadata");
  EXPECT_EQ(next(*w), "org.mpris.MediaPlayer2.early");
  // Status and position changes are not track changes; an invalidated Metadata is.
  emitChange(early, "PlaybackStatus");
  emitChange(early, "Position");
  emitChange(early, "Metadata", true);
  EXPECT_EQ(next(*w), "org.mpris.MediaPlayer2.early");

  // A player that appears is reported at once, with a log line.
  FakePeer late(bus_.Address(), {"org.mpris.MediaPlayer2.late.instance7"}, silent);
  EXPECT_EQ(next(*w), "org.mpris.MediaPlayer2.late.instance7");
  EXPECT_EQ(log.With("[换曲] 播放器上线: late.instance7").size(), 1u);
  emitChange(late, "Metadata");
  EXPECT_EQ(next(*w), "org.mpris.MediaPlayer2.late.instance7");

  // A sender that owns no player name is ignored, also after a fresh seed; a player that leaves is
  // forgotten without an event.
  FakePeer stranger(bus_.Address(), {"org.example.NotAPlayer"}, silent);
  emitChange(stranger, "Metadata");
  late.Release("org.mpris.MediaPlayer2.late.instance7");
  emitChange(late, "Metadata");
  emitChange(early, "Metadata");
  EXPECT_EQ(next(*w), "org.mpris.MediaPlayer2.early");  // the first event after the ignored ones
  EXPECT_EQ(w->Events().Size(), 0u);
}

TEST_F(WatchTest, FullQueueDropsAndEndsClose) {
  FakePeer p(bus_.Address(), {"org.mpris.MediaPlayer2.busy"}, silent);
  auto cc = WithCancel(Context::Background());
  auto w = watch(cc.ctx);
  ASSERT_TRUE(w);
  // Nine changes while nobody reads: eight wait in the queue, the ninth is dropped.
  for (int i = 0; i < 9; ++i) emitChange(p, "Metadata");
  for (int i = 0; i < 100 && w->Events().Size() < 8; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);  // room for a ninth that must not come
  EXPECT_EQ(w->Events().Size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(next(*w), "org.mpris.MediaPlayer2.busy");

  // Cancelling ends the watch: the queue closes.
  cc.cancel();
  EXPECT_EQ(w->Events().Receive(Context::Background(), 5s).status, RecvStatus::kClosed);
}

TEST_F(WatchTest, BusRestartEndsTheWatch) {
  auto w = watch(Context::Background());
  ASSERT_TRUE(w);
  bus_.Stop();
  EXPECT_EQ(w->Events().Receive(Context::Background(), 5s).status, RecvStatus::kClosed);
  ASSERT_TRUE(bus_.Start());
  // A new watch works on the restarted bus.
  auto again = watch(Context::Background());
  ASSERT_TRUE(again);
  FakePeer p(bus_.Address(), {"org.mpris.MediaPlayer2.back"}, silent);
  EXPECT_EQ(next(*again), "org.mpris.MediaPlayer2.back");
}

TEST(WatchTracks, FailsWithoutABus) {
  testing::EnvGuard env("DBUS_SESSION_BUS_ADDRESS");
  env.Set("unix:path=/nonexistent/bus");
  auto w = WatchTracks(Context::Background());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text().starts_with("desktop: 监听换曲时连接会话总线失败: ")) << w.error().Text();
}

// A real player: mpv with its MPRIS plugin plays three tones; each skip reaches the watcher in order.
TEST_F(WatchTest, RealPlayerTrackChanges) {
  auto plugin = testing::RunProcess({"sh", "-c", "dpkg -L mpv-mpris 2>/dev/null | grep '/mpris\\.so$'"});
  auto sox = testing::RunProcess({"sh", "-c", "command -v sox && command -v mpv"});
  if (plugin.exitCode != 0 || sox.exitCode != 0) GTEST_SKIP() << "mpv, mpv-mpris or sox missing";
  std::string so = plugin.output.substr(0, plugin.output.find('\n'));
  testing::TempDir dir;
  std::vector<std::string> files;
  for (const char* t : {"A", "B", "C"}) {
    std::string f = dir.Path() + "/" + t + ".ogg";
    auto r = testing::RunProcess({"sox", "-n", "-r", "8000", "-c", "1", "--comment", std::string("TITLE=") + t, f,
                                  "synth", "60", "sine", "440"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    files.push_back(f);
  }
  auto w = watch(Context::Background());
  ASSERT_TRUE(w);
  std::string sock = dir.Path() + "/mpv.sock";
  auto mpv = testing::ChildProcess::Start({"mpv", "--no-config", "--script=" + so, "--ao=null", "--vo=null",
                                           "--no-video", "--no-terminal", "--idle=no", "--input-ipc-server=" + sock,
                                           files[0], files[1], files[2]});
  ASSERT_TRUE(mpv);
  // The player appears, and its first track follows (in whichever order the two signals come, both name it).
  EXPECT_EQ(next(*w), "org.mpris.MediaPlayer2.mpv");
  auto skip = [&sock] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::string cmd = "{\"command\":[\"playlist-next\"]}\n";
    ok = ok && ::write(fd, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size());
    ::close(fd);
    return ok;
  };
  // Drain what the start produced, then each skip gives (at least) one event for mpv.
  while (!next(*w, 1s).empty()) {
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(skip());
    EXPECT_EQ(next(*w), "org.mpris.MediaPlayer2.mpv");
    while (!next(*w, 300ms).empty()) {
    }
  }
}

}  // namespace
}  // namespace tarvik::desktop
