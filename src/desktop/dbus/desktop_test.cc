/*
 * Runs the D-Bus desktop against private buses whose peers answer from scripted lambdas, and
 * checks the helpers that read variants and player names without a bus. The fixture starts a bus,
 * points DBUS_SESSION_BUS_ADDRESS at it and only then opens the desktop, because opening connects
 * at once. A test puts fakes on the bus, calls through the Desktop interface, then compares
 * results, error texts or the calls a fake recorded. Several handlers read a knob captured by
 * reference, so one peer can change its answer in mid-test.
 */
#include "desktop/dbus/bus_desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "desktop/dbus/bus.h"
#include "tests/support/dbus_fixture.h"
#include "tests/support/env_guard.h"

namespace tarvik::desktop {
namespace {

using testing::FakePeer;
using testing::PeerCall;
using testing::PeerReply;

// The two ends that VariantInt is expected to clamp to when a value does not fit a signed 64-bit
// integer.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Every row goes through all three readers, so it also checks that a reader returns its neutral
// value (0, empty text, false) for a type it does not read.
TEST(Variants, ReadingRules) {
  struct Case {
    const char* what;
    GVariant* v;
    int64_t asInt;
    const char* asText;
    bool asFlag;
  };
  // Doubles lose their fraction toward zero: 1.9 gives 1 and -1.9 gives -1. The 2^63 row is the
  // edge of the clamp: kMax converted to double rounds up to exactly 2^63, so a plain "greater
  // than" test would let it through to an overflowing cast. The int16, byte and "12" rows fix that
  // narrow integers and numeric text are not converted.
  Case cases[] = {
      {"int64", g_variant_new_int64(-5), -5, "", false},
      {"uint64 above int64", g_variant_new_uint64(std::numeric_limits<uint64_t>::max()), kMax, "", false},
      {"int32", g_variant_new_int32(-7), -7, "", false},
      {"uint32", g_variant_new_uint32(4000000000u), 4000000000, "", false},
      {"double truncates", g_variant_new_double(1.9), 1, "", false},
      {"negative double", g_variant_new_double(-1.9), -1, "", false},
      {"NaN", g_variant_new_double(std::nan("")), 0, "", false},
      {"huge double", g_variant_new_double(1e30), kMax, "", false},
      {"2^63", g_variant_new_double(9223372036854775808.0), kMax, "", false},
      {"tiny double", g_variant_new_double(-1e30), kMin, "", false},
      {"int16", g_variant_new_int16(3), 0, "", false},
      {"byte", g_variant_new_byte(3), 0, "", false},
      {"string", g_variant_new_string("12"), 0, "12", false},
      {"object path", g_variant_new_object_path("/a/b"), 0, "/a/b", false},
      {"boolean", g_variant_new_boolean(TRUE), 0, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes charge of the row's freshly built value, so each c.v may be wrapped only once.
    Variant v(c.v);
    EXPECT_EQ(VariantInt(v.get()), c.asInt);
    EXPECT_EQ(VariantText(v.get()), c.asText);
    EXPECT_EQ(VariantFlag(v.get()), c.asFlag);
  }
  // A null variant reads like one of a foreign type, without a crash.
  EXPECT_EQ(VariantInt(nullptr), 0);
  EXPECT_EQ(VariantText(nullptr), "");

  const char* names[] = {"Ann", " ", "Bo b", ""};
  // Of the four names the empty and the blank one are dropped, while the space inside "Bo b"
  // stays. The explicit length is needed because the array has no terminating null.
  Variant list(g_variant_new_strv(names, 4));
  EXPECT_EQ(AsStringList(list.get()), "Ann、Bo b");
  // In an array of variants each element is unwrapped first; the integer and the tab-only string
  // are skipped, which leaves A and C.
  GVariant* mixed[] = {g_variant_new_variant(g_variant_new_string("A")), g_variant_new_variant(g_variant_new_int32(1)),
                       g_variant_new_variant(g_variant_new_string("\t")), g_variant_new_variant(g_variant_new_string("C"))};
  Variant av(g_variant_new_array(G_VARIANT_TYPE_VARIANT, mixed, 4));
  EXPECT_EQ(AsStringList(av.get()), "A、C");
  Variant blank(g_variant_new_string("  "));
  EXPECT_EQ(AsStringList(blank.get()), "  ");  // a single string stays as it is
  // A value that is neither text nor a list yields empty text, not a printed number.
  Variant num(g_variant_new_int32(1));
  EXPECT_EQ(AsStringList(num.get()), "");
}

TEST(Names, CheckAndShorten) {
  EXPECT_TRUE(CheckPlayer("org.mpris.MediaPlayer2.mpv"));
  // The bare prefix is refused: something has to follow the last dot.
  auto bad = CheckPlayer("org.mpris.MediaPlayer2.");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrKind::kBadPlayerName));
  EXPECT_EQ(bad.error().Text(), "desktop: 播放器总线名不合法: \"org.mpris.MediaPlayer2.\"");
  // Both the common prefix and the ".instance1234" tail go, so several instances of one program
  // share a short name.
  EXPECT_EQ(ShortPlayer("org.mpris.MediaPlayer2.vlc.instance1234"), "vlc");
  EXPECT_EQ(ShortPlayer("org.mpris.MediaPlayer2.mpv"), "mpv");
  EXPECT_EQ(ShortPlayer("org.mpris.MediaPlayer2..instance1"), ".instance1");  // not cut at the first character
  // Without the MPRIS prefix the name comes back unchanged.
  EXPECT_EQ(ShortPlayer("com.example"), "com.example");
}

// A desktop on a private bus, with fakes added per test.
PeerReply silentPeer(const PeerCall&) { return PeerReply::Value(nullptr); }

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null desk_.
    ASSERT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
    // Has to come before Desktop::New, which opens the session connection from this variable.
    env_.Set(bus_.Address().c_str());
    auto d = Desktop::New();
    ASSERT_TRUE(d) << d.error().Text();
    desk_ = std::move(*d);
  }

  // A player that answers GetAll with `props`, Get(Identity) with `identity` (empty: no such property),
  // Get(Metadata) with `metadata`, and every Player method with an empty reply.
  std::unique_ptr<FakePeer> player(const std::string& name, std::function<GVariant*()> props,
                                   std::string identity = "", std::function<GVariant*()> metadata = nullptr) {
    // The callables and the identity are copied into the handler, so it does not depend on this
    // function's parameters. Anything a callable itself captures by reference must still outlive
    // the peer.
    auto p = std::make_unique<FakePeer>(bus_.Address(), std::vector<std::string>{name},
                                        [props, identity, metadata](const PeerCall& c) {
                                          // Calls props() anew for each request, so every reply
                                          // carries its own GVariant.
                                          if (c.member == "GetAll") return PeerReply::Value(props());
                                          // Must stay ahead of the general Get branch below, or a
                                          // request for Identity would be answered with the
                                          // metadata.
                                          if (c.member == "Get" && c.args.find("Identity") != std::string::npos) {
                                            if (identity.empty()) {
                                              return PeerReply::Fail("org.freedesktop.DBus.Error.InvalidArgs",
                                                                     "No such property");
                                            }
                                            return PeerReply::Value(
                                                g_variant_new("(v)", g_variant_new_string(identity.c_str())));
                                          }
                                          if (c.member == "Get" && metadata) {
                                            return PeerReply::Value(g_variant_new("(v)", metadata()));
                                          }
                                          return PeerReply::Value(nullptr);
                                        });
    // A non-fatal check, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(p->Connected());
    return p;
  }

  // Members are destroyed in reverse order: the desktop goes first, then the variable is restored,
  // and the bus stops last, so the desktop never outlives its bus.
  testing::PrivateBus bus_;
  testing::EnvGuard env_{"DBUS_SESSION_BUS_ADDRESS"};
  std::unique_ptr<Desktop> desk_;
  Context bg_ = Context::Background();
};

GVariant* richMetadata() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  // The empty first artist checks that the joined text does not start with a separator.
  const char* artists[] = {"", "Alpha", "Beta"};
  g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string("Song"));
  g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 3));
  g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string("Album"));
  g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string("file:///tmp/c.png"));
  g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path("/track/7"));
  // Microseconds, sent as a double. The fraction is cut to 215999999 and dividing by 1000 gives
  // 215999 ms; rounding at either step would give 216000.
  g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_double(215999999.9));
  return g_variant_builder_end(&b);
}

TEST_F(DesktopTest, PlayerMediaReadsPropertiesAndMetadata) {
  auto p = player("org.mpris.MediaPlayer2.foo.instance42", [] { return testing::PlayerProps("Paused", richMetadata()); });
  auto m = desk_->PlayerMedia(bg_, "org.mpris.MediaPlayer2.foo.instance42");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->playerName, "foo.instance42");  // no Identity: the name without the prefix, suffix kept
  EXPECT_EQ(m->status, "Paused");
  EXPECT_EQ(m->title, "Song");
  EXPECT_EQ(m->artist, "Alpha、Beta");
  EXPECT_EQ(m->album, "Album");
  EXPECT_EQ(m->artURL, "file:///tmp/c.png");
  EXPECT_EQ(m->trackID, "/track/7");
  EXPECT_EQ(m->lengthMs, 215999);
  // The metadata above holds no position; this value and the capability flags come from
  // PlayerProps.
  EXPECT_EQ(m->positionMs, 12345);
  EXPECT_TRUE(m->canGoNext && m->canPause && m->canPlay && m->canSeek);
  EXPECT_FALSE(m->canGoPrevious);

  // Metadata that is not a dictionary reads as empty.
  auto odd = player("org.mpris.MediaPlayer2.odd", [] { return testing::PlayerProps("Playing", g_variant_new_int32(3)); },
                    "Odd Player");
  m = desk_->PlayerMedia(bg_, "org.mpris.MediaPlayer2.odd");
  ASSERT_TRUE(m) << m.error().Text();
  // When the player does answer Identity, that text replaces the shortened bus name.
  EXPECT_EQ(m->playerName, "Odd Player");
  EXPECT_EQ(m->title, "");

  // Nobody owns this name, which must surface as kNoPlayer and not as a plain call failure.
  auto gone = desk_->PlayerMedia(bg_, "org.mpris.MediaPlayer2.gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrKind::kNoPlayer));
  EXPECT_EQ(gone.error().Text(), "desktop: 当前没有 MPRIS 播放器在线: org.mpris.MediaPlayer2.gone 已经退出");

  // The reply is a string where a property dictionary belongs. Unlike odd metadata, which reads as
  // empty, this fails the whole read.
  auto wrong = player("org.mpris.MediaPlayer2.wrong", [] { return g_variant_new("(s)", "x"); });
  m = desk_->PlayerMedia(bg_, "org.mpris.MediaPlayer2.wrong");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("desktop: 解析 org.mpris.MediaPlayer2.wrong 的播放属性失败: ")) << m.error().Text();
}

TEST_F(DesktopTest, NowPlayingPrefersPlayingThenFirstAnswer) {
  EXPECT_TRUE(desk_->NowPlaying(bg_).error().Is(ErrKind::kNoPlayer));
  auto a = player("org.mpris.MediaPlayer2.a", [] { return testing::PlayerProps("Paused", nullptr); });
  auto b = player("org.mpris.MediaPlayer2.b", [] { return testing::PlayerProps("Playing", nullptr); });
  // Claims to be playing but lacks the MPRIS prefix, so neither Players nor NowPlaying may pick it
  // up.
  auto other = player("org.example.NotAPlayer", [] { return testing::PlayerProps("Playing", nullptr); });
  auto names = desk_->Players(bg_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"org.mpris.MediaPlayer2.a", "org.mpris.MediaPlayer2.b"}));
  // Player a is listed first but paused, so the walk has to go on to b, which is playing.
  EXPECT_EQ(desk_->NowPlaying(bg_)->player, "org.mpris.MediaPlayer2.b");
  // Dropping the peer takes its name off the bus; with nothing playing, the paused player is the
  // answer.
  b.reset();
  EXPECT_EQ(desk_->NowPlaying(bg_)->player, "org.mpris.MediaPlayer2.a");

  // A first player that fails only makes the walk move on; when none answers, the first error comes back.
  auto broken = std::make_unique<FakePeer>(bus_.Address(), std::vector<std::string>{"org.mpris.MediaPlayer2.A"},
                                           [](const PeerCall&) { return PeerReply::Fail("org.example.Broken", "boom"); });
  // By bytes "A" sorts before "a", so in a sorted list the failing player comes first although it
  // joined last.
  EXPECT_EQ(desk_->NowPlaying(bg_)->player, "org.mpris.MediaPlayer2.a");
  a.reset();
  // Only the broken player is left, and its own error is expected here instead of kNoPlayer.
  auto m = desk_->NowPlaying(bg_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "desktop: 读取 org.mpris.MediaPlayer2.A 的播放属性失败: boom");
}

TEST_F(DesktopTest, CommandsAndSeek) {
  // Declared before the player so that it outlives the handler that refers to it, and atomic so
  // that the handler may read it from another thread.
  std::atomic<bool> noTrack{false};
  auto p = player("org.mpris.MediaPlayer2.mpv", [] { return testing::PlayerProps("Playing", nullptr); }, "mpv",
                  [&noTrack] {
                    GVariantBuilder b;
                    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
                    // MPRIS reserves the NoTrack path for "no current track", so Seek has to treat
                    // it like a missing id although it is a valid object path.
                    g_variant_builder_add(&b, "{sv}", "mpris:trackid",
                                          g_variant_new_object_path(noTrack ? "/org/mpris/MediaPlayer2/TrackList/NoTrack"
                                                                            : "/org/mpris/MediaPlayer2/Track/3"));
                    return g_variant_builder_end(&b);
                  });
  const std::string mpv = "org.mpris.MediaPlayer2.mpv";
  ASSERT_TRUE(desk_->MediaCommand(bg_, mpv, "playpause"));
  ASSERT_TRUE(desk_->MediaCommand(bg_, mpv, "next"));
  auto unknown = desk_->MediaCommand(bg_, "bad name", "Play");  // the action is checked first
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrKind::kUnknownAction));
  EXPECT_EQ(unknown.error().Text(), "desktop: 不支持的媒体动作: \"Play\"");
  // With a valid action the check moves on to the name, which is what fails now.
  EXPECT_TRUE(desk_->MediaCommand(bg_, "bad name", "stop").error().Is(ErrKind::kBadPlayerName));
  EXPECT_EQ(desk_->MediaCommand(bg_, "org.mpris.MediaPlayer2.gone", "stop").error().Text(),
            "desktop: 当前没有 MPRIS 播放器在线: org.mpris.MediaPlayer2.gone 已经退出");

  // 5000 ms must reach the player as 5000000 microseconds, as the recorded call below shows.
  ASSERT_TRUE(desk_->Seek(bg_, mpv, 5000));
  EXPECT_EQ(desk_->Seek(bg_, mpv, -1).error().Text(), "desktop: 播放位置不能为负: -1");
  // Microseconds that would not fit a signed 64-bit number are refused like a negative position.
  EXPECT_FALSE(desk_->Seek(bg_, mpv, kMax / 1000 + 1));
  noTrack = true;
  auto none = desk_->Seek(bg_, mpv, 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrKind::kNoTrackID));
  EXPECT_EQ(none.error().Text(), "desktop: 播放器未提供 mpris:trackid，无法设置播放进度: " + mpv);

  std::vector<std::string> got;
  for (const auto& c : p->Calls()) {
    // Property reads use another interface and are left out, so the list holds only commands.
    if (c.iface == "org.mpris.MediaPlayer2.Player") got.push_back(c.member + c.args);
  }
  // The exact match also proves that the refused actions and the three failed seeks sent nothing
  // to this player.
  EXPECT_EQ(got, (std::vector<std::string>{"PlayPause", "Next",
                                           "SetPosition('/org/mpris/MediaPlayer2/Track/3', 5000000)"}));
}

TEST_F(DesktopTest, Bridge) {
  // Has to run before the fake bridge takes its name, since the absent name is what gives
  // kBridgeMissing.
  auto missing = desk_->Windows(bg_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrKind::kBridgeMissing));

  // Selects the ListWindows answer: 0 valid JSON, 1 text that is not JSON, 2 a reply of the wrong
  // D-Bus type.
  std::atomic<int> mode{0};
  FakePeer bridge(bus_.Address(), {"cn.pellmoor.Tarvik"}, [&mode](const PeerCall& c) {
    // A wrong path or interface is refused, so each success below also checks the address the
    // desktop calls.
    if (c.path != "/cn/pellmoor/Tarvik" || c.iface != "cn.pellmoor.Tarvik") {
      return PeerReply::Fail("org.freedesktop.DBus.Error.UnknownObject", "no");
    }
    if (c.member == "ListWindows") {
      if (mode == 1) return PeerReply::Value(g_variant_new("(s)", "not json"));
      if (mode == 2) return PeerReply::Value(g_variant_new("(i)", 1));
      // The row tests the JSON reading: the largest uint64 as id, keys in odd case ("ID",
      // "APPNAME") that must still match, a negative workspace, and an unknown key to be ignored.
      return PeerReply::Value(g_variant_new(
          "(s)", R"([{"ID":18446744073709551615,"title":"T","appId":"a.desktop","APPNAME":"A","focused":true,"workspace":-1,"extra":1}])"));
    }
    if (c.member == "ListApps") return PeerReply::Value(g_variant_new("(s)", "[]"));
    // Arguments are compared in GVariant's printed form, where a one-element tuple ends in a
    // comma. Only window 7 is activated.
    if (c.member == "ActivateWindow") return PeerReply::Value(g_variant_new("(b)", c.args == "(7,)"));
    if (c.member == "ActivateApp") return PeerReply::Value(g_variant_new("(b)", FALSE));
    return PeerReply::Fail("org.freedesktop.DBus.Error.UnknownMethod", "no");
  });
  auto w = desk_->Windows(bg_);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_EQ(w->size(), 1u);
  // The id must not pass through a double, which would round it up to 2^64 and out of range.
  EXPECT_EQ((*w)[0].id, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((*w)[0].appName, "A");
  EXPECT_EQ((*w)[0].workspace, -1);
  EXPECT_TRUE((*w)[0].focused);
  auto apps = desk_->Apps(bg_);
  // An empty array is a success with no apps, not an error.
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
  mode = 1;
  EXPECT_TRUE(desk_->Windows(bg_).error().Text().starts_with("desktop: 解析 ListWindows 返回的 JSON 失败: "));
  mode = 2;
  EXPECT_TRUE(desk_->Windows(bg_).error().Text().starts_with("desktop: 读取 ListWindows 返回值失败: "));

  EXPECT_TRUE(desk_->ActivateWindow(bg_, 7));
  // The call itself succeeds, but the bridge answers false, and that has to become an error.
  EXPECT_EQ(desk_->ActivateWindow(bg_, 0).error().Text(), "desktop: 激活窗口 0 失败（窗口可能已经关掉了）");
  EXPECT_EQ(desk_->ActivateApp(bg_, "x\".desktop").error().Text(),
            "desktop: 激活应用 \"x\\\".desktop\" 失败（.desktop 不存在？）");
  size_t before = bridge.Calls().size();
  EXPECT_EQ(desk_->ActivateApp(bg_, " \t").error().Text(), "desktop: desktopID 不能为空");
  EXPECT_EQ(bridge.Calls().size(), before);  // a blank id never reaches the bridge
}

// A peer that never answers: the call ends at its own 3-second limit, or at once when the caller's
// context is cancelled, so a phone that goes away frees its handler.
TEST_F(DesktopTest, DeadlineAndCancellation) {
  FakePeer bridge(bus_.Address(), {"cn.pellmoor.Tarvik"}, [](const PeerCall&) { return PeerReply::Never(); });
  auto t0 = Clock::now();
  auto w = desk_->Windows(bg_);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "desktop: 调用扩展 ListWindows 失败: context deadline exceeded");
  // The lower bound shows that the call really waited for its limit, with 100 ms of slack; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));

  auto cc = WithCancel(bg_);
  std::thread canceller([&cc] {
    // Gives the call time to be in flight, so that a pending wait is cancelled and not a context
    // that was already done.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cc.cancel();
  });
  t0 = Clock::now();
  w = desk_->Windows(cc.ctx);
  took = Clock::now() - t0;
  // Joined before the assertions: a fatal one returns early, and destroying a joinable std::thread
  // ends the program.
  canceller.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrKind::kCanceled)) << w.error().Text();
  // Well under the 3-second limit, so only the cancellation can have ended the call.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(DesktopTest, ReconnectsAfterTheBusRestarts) {
  ASSERT_TRUE(desk_->Players(bg_));
  bus_.Stop();
  // A call made before the connection has noticed the loss fails on the dead connection; once it has,
  // the reconnect is tried and fails while the bus is away.
  auto down = desk_->Players(bg_);
  ASSERT_FALSE(down);
  // Polls because the loss is noticed at some later moment: up to 100 rounds with 20 ms pauses,
  // about 2 seconds besides the calls.
  for (int i = 0; i < 100 && !down.error().Text().starts_with("desktop: 会话总线断线后重连失败: "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    down = desk_->Players(bg_);
    ASSERT_FALSE(down);
  }
  EXPECT_TRUE(down.error().Text().starts_with("desktop: 会话总线断线后重连失败: ")) << down.error().Text();
  // The variable is not set again, so the reconnect relies on the bus coming back at the address
  // already in the environment.
  ASSERT_TRUE(bus_.Start());
  auto p = player("org.mpris.MediaPlayer2.back", [] { return testing::PlayerProps("Playing", nullptr); });
  // No retry here: the first call after the restart must reconnect by itself.
  auto names = desk_->Players(bg_);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, std::vector<std::string>{"org.mpris.MediaPlayer2.back"});
  EXPECT_TRUE(desk_->Close());
}

// The lock's fallbacks: logind on a second private bus playing the system bus, GNOME's screensaver on the
// session bus, both fakes with knobs.
TEST_F(DesktopTest, LockFallbacks) {
  testing::PrivateBus system;
  ASSERT_FALSE(system.Address().empty());
  testing::EnvGuard sysAddr("DBUS_SYSTEM_BUS_ADDRESS");
  testing::EnvGuard sessionID("XDG_SESSION_ID");
  // One row sets the knobs of both fakes and the environment, then names the session that should
  // be locked and the start of the expected error.
  struct Case {
    const char* what;
    bool systemBus;
    const char* getUser;  // "ok", "fail"
    const char* display;  // session id in the Display pair
    const char* env;      // XDG_SESSION_ID, or null
    bool lockRefused;
    bool saver;           // a screensaver is on the session bus
    const char* lockedWith;  // LockSession's argument, "" when not called
    const char* err;         // "" on success
  };
  // The first row sets both Display and XDG_SESSION_ID to show that Display wins. Errors are given
  // only up to the screensaver's part, as the check compares prefixes.
  const Case cases[] = {
      {"logind locks", true, "ok", "c2", "9", false, true, "c2", ""},
      {"user lookup fails: the environment names the session", true, "fail", "c2", "7", false, true, "7", ""},
      {"empty Display: the environment", true, "ok", "", "8", false, true, "8", ""},
      {"no session anywhere: the screensaver", true, "ok", "", nullptr, false, true, "", ""},
      {"no system bus: the screensaver", false, "ok", "c2", nullptr, false, true, "", ""},
      {"both fail", true, "ok", "c2", nullptr, true, false, "c2",
       "desktop: 锁屏失败（logind: LockSession(c2): denied；gnome: "},
      {"no session and no screensaver", true, "ok", "", nullptr, false, false, "",
       "desktop: 锁屏失败（logind: 找不到当前用户的图形会话（logind Display 为空且 XDG_SESSION_ID 未设置）；gnome: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    sysAddr.Set(k.systemBus ? system.Address().c_str() : "unix:path=/nonexistent/system_bus");
    sessionID.Set(k.env);
    // Runs even in the row without a system bus; there the desktop is pointed elsewhere, so this
    // peer must record no LockSession.
    FakePeer logind(system.Address(), {"org.freedesktop.login1"}, [&k](const PeerCall& c) {
      if (c.member == "GetUser") {
        if (std::string_view(k.getUser) == "fail") return PeerReply::Fail("org.freedesktop.login1.NoSuchUser", "none");
        return PeerReply::Value(g_variant_new("(o)", "/org/freedesktop/login1/user/_1000"));
      }
      if (c.member == "Get" && c.path == "/org/freedesktop/login1/user/_1000" && c.args.find("Display") != std::string::npos) {
        // Display is a pair of session id and object path inside a variant; the id is what
        // LockSession is expected to receive.
        return PeerReply::Value(g_variant_new("(v)", g_variant_new("(so)", k.display, "/org/freedesktop/login1/session/x")));
      }
      if (c.member == "LockSession") {
        return k.lockRefused ? PeerReply::Fail("org.freedesktop.DBus.Error.AccessDenied", "denied") : PeerReply::Value(nullptr);
      }
      return PeerReply::Fail("org.freedesktop.DBus.Error.UnknownMethod", "unknown");
    });
    std::unique_ptr<FakePeer> saver;
    if (k.saver) saver = std::make_unique<FakePeer>(bus_.Address(), std::vector<std::string>{"org.gnome.ScreenSaver"}, silentPeer);
    // A new desktop for each row, because a system connection is kept once opened and would ignore
    // the changed address.
    auto d = Desktop::New();
    ASSERT_TRUE(d);
    auto r = (*d)->Lock(bg_);
    if (*k.err == '\0') {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(k.err)) << r.error().Text();
    }
    std::string lockedWith;
    for (const auto& c : logind.Calls()) {
      if (c.member == "LockSession") lockedWith = c.args;
    }
    // The recorded text is a printed one-element tuple, so c2 appears as ('c2',).
    EXPECT_EQ(lockedWith, *k.lockedWith ? "('" + std::string(k.lockedWith) + "',)" : "");
    bool saverCalled = saver && !saver->Calls().empty();
    // The screensaver may be called only when logind did not lock: either no session was found to
    // ask for, or the request was refused. A needless second lock therefore fails the test.
    EXPECT_EQ(saverCalled, k.saver && (*k.lockedWith == '\0' || k.lockRefused));
  }
}

// A bus named but not there fails in the module, with the same text as no bus at all.
TEST(DesktopNew, FailsWhenTheSessionBusCannotBeReached) {
  testing::EnvGuard addr("DBUS_SESSION_BUS_ADDRESS");
  addr.Set("unix:path=/nonexistent/bus");
  auto d = Desktop::New();
  // The failure shows in New itself, not in the first call, because the session connection is
  // opened eagerly.
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("desktop: 连接会话总线失败: ")) << d.error().Text();
}

}  // namespace
}  // namespace tarvik::desktop
