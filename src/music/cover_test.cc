// The cover resolver against loopback fakes of the NetEase web API (plain HTTP) and of the image host
// (HTTPS under its own name, trusted through a throwaway CA), with real PNG pictures and a real cache
// directory.
#include "music/cover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/file_io.h"
#include "music/image_header.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_netease.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarvik::music {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetease;
using testing::TempDir;

constexpr const char* kNetease = "org.mpris.MediaPlayer2.netease-cloud-music";

desktop::Media track(std::string title = "晴天") {
  desktop::Media m;
  m.player = kNetease;
  m.playerName = "网易云音乐";
  m.title = std::move(title);
  m.artist = "周杰伦";
  m.album = "叶惠美";
  m.lengthMs = 269'000;
  return m;
}

std::string matchingSong(int64_t id, const desktop::Media& m, std::string_view pic = "") {
  return FakeNetease::Song(id, m.title, m.lengthMs + 500, {"周杰伦"}, m.album, pic);
}

// Sets the modification time of `path` to `age` ago.
void age(const std::string& path, Duration ago) {
  auto t = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CoverRules, LooksLikeNetease) {
  struct Case {
    const char* name;
    const char* bus;
    bool want;
  } cases[] = {
      {"NetEase Cloud Music", "org.mpris.MediaPlayer2.chromium", true},
      {"Player", "org.mpris.MediaPlayer2.CloudMusic.instance9", true},
      {"网易云音乐", "org.mpris.MediaPlayer2.NETEASE-cloud-music", true},
      {"mpv", "org.mpris.MediaPlayer2.mpv", false},
      {"cloud", "org.mpris.MediaPlayer2.music", false},  // the two halves only meet across the blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    EXPECT_EQ(LooksLikeNetease(c.name, c.bus), c.want);
  }
}

TEST(CoverRules, WorthIt) {
  struct Case {
    int64_t got, had;
    bool want;
  } cases[] = {{449, 300, false}, {450, 300, true}, {300, 201, false}, {301, 201, true}, {299, 200, false},
               {199, 0, false},   {200, 0, true},   {200, -1, true}};
  for (const auto& c : cases) EXPECT_EQ(CoverWorthIt(c.got, c.had), c.want) << c.got << " vs " << c.had;
}

TEST(CoverRules, SongMatching) {
  desktop::Media m = track();
  m.artist = "周杰伦/费玉清";
  auto song = [&](std::string title, int64_t dur, std::vector<std::string> artists, std::string album) {
    NeteaseSong s;
    s.id = 1;
    s.name = std::move(title);
    s.duration = dur;
    for (auto& a : artists) s.artists.push_back({std::move(a)});
    s.album.name = std::move(album);
    return s;
  };
  struct Case {
    const char* what;
    NeteaseSong s;
    bool want;
  } cases[] = {
      {"same", song("晴天", 269'000, {"周杰伦"}, "叶惠美"), true},
      {"title folds", song(" 晴 天 ", 269'000, {"周杰伦"}, "叶惠美"), true},
      {"2 s longer", song("晴天", 271'000, {"周杰伦"}, "叶惠美"), true},
      {"2 s shorter", song("晴天", 267'000, {"周杰伦"}, "叶惠美"), true},
      {"2.001 s longer", song("晴天", 271'001, {"周杰伦"}, "叶惠美"), false},
      {"2.001 s shorter", song("晴天", 266'999, {"周杰伦"}, "叶惠美"), false},
      {"other title", song("雨天", 269'000, {"周杰伦"}, "叶惠美"), false},
      {"other album", song("晴天", 269'000, {"周杰伦"}, "范特西"), false},
      {"second artist of ours", song("晴天", 269'000, {"费玉清"}, "叶惠美"), true},
      {"artist token of theirs", song("晴天", 269'000, {"Fei & 费玉清"}, "叶惠美"), true},
      {"no shared artist", song("晴天", 269'000, {"蔡依林"}, "叶惠美"), false},
      {"song without artists", song("晴天", 269'000, {}, "叶惠美"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SongMatches(m, c.s), c.want);
  }
  // A track without album or artist leaves those out of the comparison.
  m.album.clear();
  m.artist.clear();
  EXPECT_TRUE(SongMatches(m, song("晴天", 269'000, {}, "范特西")));

  EXPECT_EQ(ArtistTokens(" A 、b/C·d ; ;E+ F&g,h "),
            (std::set<std::string>{"a、b/c·d;;e+f&g,h", "a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(ArtistTokens(" 、/ "), std::set<std::string>{"、/"});  // the whole text, no fields
  EXPECT_TRUE(ArtistTokens("  ").empty());
}

class CoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = fake_.SettingsFor();
    resolver_ = std::make_unique<CoverResolver>(1024, cache_.Path(), settings_);
    small_ = files_ / "small.png";
    files_.Write("small.png", testing::MakePNG(300, 300));
  }

  std::optional<std::string> resolve(const desktop::Media& m, const NcmHint& hint = {},
                                     const Context& ctx = Context::Background()) {
    return resolver_->ResolveHinted(ctx, m, small_, hint);
  }
  // The search finds the track; its detail names `picPath` on the image host.
  void serveTrack(const desktop::Media& m, std::string_view picPath) {
    fake_.SetSearch(200, FakeNetease::SearchBody({matchingSong(42, m)}));
    fake_.SetDetail(200, FakeNetease::DetailBody(42, fake_.PicURL(picPath)));
  }
  std::string img(const desktop::Media& m) const { return cache_ / (CoverKey(m) + ".img"); }
  std::string miss(const desktop::Media& m) const { return cache_ / (CoverKey(m) + ".miss"); }

  // Names left in the cache directory, temporary downloads included.
  std::vector<std::string> cacheNames() const {
    std::vector<std::string> out;
    for (const auto& e : ListDir(cache_.Path()).value_or({})) out.push_back(e.name);
    return out;
  }

  TempDir scratch_, cache_, files_;
  FakeNetease fake_{scratch_};
  Settings settings_;
  std::unique_ptr<CoverResolver> resolver_;
  std::string small_;
  testing::LogCapture log_;
};

TEST_F(CoverTest, SearchDetailAndDownloadThenTheCache) {
  desktop::Media m = track();
  fake_.SetSearch(200, FakeNetease::SearchBody({
                           FakeNetease::Song(7, "晴天", m.lengthMs + 2001, {"周杰伦"}, "叶惠美"),  // too long
                           matchingSong(42, m),
                           matchingSong(43, m),
                       }));
  // A plain-http address with a query of its own: fetched over HTTPS with only the size as the query.
  std::string pic = fake_.PicURL("/cover/a.jpg?imageView=1&thumbnail=140y140");
  fake_.SetDetail(200, FakeNetease::DetailBody(42, "http" + pic.substr(5)));

  auto got = resolve(m);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, img(m));
  EXPECT_EQ(ImageShortSide(*got), 1024);

  auto api = fake_.APIRequests();
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0].target,
            "/api/search/get?limit=10&s=%E6%99%B4%E5%A4%A9+%E5%91%A8%E6%9D%B0%E4%BC%A6&type=1");
  EXPECT_EQ(api[1].target, "/api/song/detail?ids=%5B42%5D");
  auto pics = fake_.ImageRequests();
  ASSERT_EQ(pics.size(), 1u);
  EXPECT_EQ(pics[0].target, "/cover/a.jpg?param=1024y1024");
  for (const auto& r : {api[0], api[1], pics[0]}) {
    EXPECT_EQ(r.referer, settings_.neteaseSite);
    EXPECT_EQ(r.userAgent,
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
              "Safari/537.36");
  }
  EXPECT_EQ(log_.With("[封面] 《晴天》已换成高清图").size(), 1u);
  EXPECT_EQ(cacheNames(), std::vector<std::string>{CoverKey(m) + ".img"});

  // The same track again, spelled differently and a fraction of a second longer: the cache answers.
  desktop::Media again = m;
  again.title = "晴  天";
  again.lengthMs += 400;
  EXPECT_EQ(resolve(again), img(m));
  EXPECT_EQ(fake_.APIRequests().size(), 2u);
  EXPECT_EQ(fake_.ImageRequests().size(), 1u);
}

TEST_F(CoverTest, NothingToDoWithoutANetworkRequest) {
  serveTrack(track(), "/cover/a.jpg");
  files_.Write("large.png", testing::MakePNG(400, 600));
  desktop::Media mpv = track();
  mpv.player = "org.mpris.MediaPlayer2.mpv";
  mpv.playerName = "mpv";
  EXPECT_FALSE(resolver_->ResolveHinted(Context::Background(), track(), files_ / "large.png", {}));
  EXPECT_FALSE(resolve(mpv));
  EXPECT_FALSE(resolve(track("")));
  EXPECT_TRUE(fake_.APIRequests().empty());
  EXPECT_TRUE(fake_.ImageRequests().empty());
  EXPECT_TRUE(cacheNames().empty());
}

TEST_F(CoverTest, OnlyABiggerPictureReplacesTheCover) {
  desktop::Media a = track("A"), b = track("B");
  serveTrack(a, "/size/449/a.jpg");
  EXPECT_FALSE(resolve(a));
  EXPECT_EQ(log_.With("[封面] 《A》没换成高清: 拿到的图只有 449px，相对原来的 300px 不值得换").size(), 1u);
  EXPECT_TRUE(Exists(miss(a)));
  EXPECT_FALSE(Exists(img(a)));

  serveTrack(b, "/size/450/b.jpg");
  EXPECT_EQ(resolve(b), img(b));
  EXPECT_EQ(ImageShortSide(img(b)), 450);

  // An unreadable own cover counts as 0 px: 200 px will do.
  desktop::Media c = track("C");
  serveTrack(c, "/size/200/c.jpg");
  EXPECT_EQ(resolver_->ResolveHinted(Context::Background(), c, files_ / "missing.png", {}), img(c));
  for (const auto& name : cacheNames()) EXPECT_FALSE(name.starts_with(".dl-")) << name;
}

TEST_F(CoverTest, FailureMarkerHoldsForSixHours) {
  desktop::Media m = track();
  serveTrack(m, "/cover/a.jpg");
  WriteSecret(miss(m), "").value();
  age(miss(m), 5h);
  EXPECT_FALSE(resolve(m));
  EXPECT_TRUE(fake_.APIRequests().empty());

  age(miss(m), 7h);
  EXPECT_EQ(resolve(m), img(m));
  EXPECT_EQ(fake_.APIRequests().size(), 2u);
}

TEST_F(CoverTest, LookupFailuresLeaveAMarker) {
  desktop::Media noLength = track();
  noLength.lengthMs = 0;
  struct Case {
    const char* what;
    desktop::Media m;
    int searchStatus;
    std::string search;
    int detailStatus;
    std::string detail;
    std::string logged;
  } cases[] = {
      {"no length", noLength, 200, "{}", 200, "{}", "MPRIS 没给时长，不敢认歌"},
      {"search fails", track(), 503, "busy", 200, "{}", "搜索: HTTP 503"},
      {"search garbage", track(), 200, "<html>", 200, "{}", "搜索: "},
      {"nothing matches", track(), 200,
       FakeNetease::SearchBody({FakeNetease::Song(1, "晴天", 1000, {"周杰伦"}, "叶惠美"),
                                FakeNetease::Song(2, "雨天", 269'000, {"周杰伦"}, "叶惠美")}),
       200, "{}", "2 个候选里没有四项全对的"},
      {"match without id", track(), 200, FakeNetease::SearchBody({matchingSong(0, track())}), 200, "{}",
       "1 个候选里没有四项全对的"},
      {"detail fails", track(), 200, FakeNetease::SearchBody({matchingSong(5, track())}), 500, "x",
       "详情: HTTP 500"},
      {"detail without picture", track(), 200, FakeNetease::SearchBody({matchingSong(5, track())}), 200,
       FakeNetease::DetailBody(5, ""), "详情里没有封面地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(miss(c.m).c_str());
    fake_.SetSearch(c.searchStatus, c.search);
    fake_.SetDetail(c.detailStatus, c.detail);
    size_t before = log_.With("[封面] 《晴天》没换成高清: " + c.logged).size();
    EXPECT_FALSE(resolve(c.m));
    EXPECT_EQ(log_.With("[封面] 《晴天》没换成高清: " + c.logged).size(), before + 1);
    struct stat st {};
    ASSERT_EQ(::stat(miss(c.m).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(fake_.ImageRequests().empty());
}

// Addresses off the image host or with another scheme are refused before any request; answers that are
// no picture fail without a cache entry, and a redirect is never followed.
TEST_F(CoverTest, DownloadRules) {
  struct Case {
    std::string address;
    std::string logged;
  } cases[] = {
      {"ftp://p1.img.test/x.jpg", "封面地址 scheme 不对: ftp"},
      {"file:///etc/passwd", "封面地址 scheme 不对: file"},
      {"https://evil.test/x.jpg", "封面不在网易图床上: evil.test"},
      {"https://p1.img.test@127.0.0.1:9/x.jpg", "封面不在网易图床上: 127.0.0.1"},
      {"https://img.test.evil.test/x.jpg", "封面不在网易图床上: img.test.evil.test"},
      {"https://evilimg.test/x.jpg", "封面不在网易图床上: evilimg.test"},
      {"https://[::1]:9/x.jpg", "封面不在网易图床上: ::1"},
      {"https://P1.IMG.TEST/x.jpg", "封面不在网易图床上: P1.IMG.TEST"},
      {"https://p1.img.test/%zz", "invalid URL escape"},
      {fake_.PicURL("/status/404/x.jpg"), "HTTP 404"},
      {fake_.PicURL("/redirect/x.jpg"), "HTTP 302"},
      {fake_.PicURL("/big/x.jpg"), "封面超过 8388608 字节"},
      {fake_.PicURL("/empty/x.jpg"), "空响应"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_FALSE(resolve(track(), NcmHint{1, c.address}));
    auto lines = log_.With("[封面] 《晴天》提示里的封面没用上，退回搜索: " + c.logged);
    EXPECT_EQ(lines.size(), 1u);
    std::remove(miss(track()).c_str());
  }
  // Only the four addresses on the fake's own port reached it, each once; nothing followed the redirect.
  EXPECT_EQ(fake_.ImageRequests().size(), 4u);
  for (const auto& r : fake_.APIRequests()) EXPECT_NE(r.target, "/stolen");
  for (const auto& name : cacheNames()) EXPECT_FALSE(name.starts_with(".dl-")) << name;
  EXPECT_FALSE(Exists(img(track())));
}

TEST_F(CoverTest, HintFirstSearchAsFallback) {
  desktop::Media m = track();
  serveTrack(m, "/cover/found.jpg");
  EXPECT_EQ(resolve(m, NcmHint{42, fake_.PicURL("/cover/hinted.jpg")}), img(m));
  EXPECT_EQ(log_.With("[封面] 《晴天》按提示直接换成高清图").size(), 1u);
  EXPECT_TRUE(fake_.APIRequests().empty());

  desktop::Media other = track("雨天");
  serveTrack(other, "/cover/found.jpg");
  EXPECT_EQ(resolve(other, NcmHint{43, fake_.PicURL("/status/404/gone.jpg")}), img(other));
  EXPECT_EQ(log_.With("[封面] 《雨天》提示里的封面没用上，退回搜索: HTTP 404").size(), 1u);
  EXPECT_EQ(log_.With("[封面] 《雨天》已换成高清图").size(), 1u);
}

TEST_F(CoverTest, ConcurrentCallersShareOneDownload) {
  desktop::Media m = track();
  serveTrack(m, "/slow/300/a.jpg");
  std::optional<std::string> got[4];
  std::vector<std::thread> callers;
  for (auto& g : got) callers.emplace_back([&] { g = resolve(m); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, img(m));
  EXPECT_EQ(fake_.ImageRequests().size(), 1u);
  EXPECT_EQ(fake_.APIRequests().size(), 2u);
}

// A caller that goes away ends its transfer at once, leaves no marker (the track is not to blame), and a
// caller waiting for its turn gives up too.
TEST_F(CoverTest, CancelledCallersStopAndLeaveNoMarker) {
  desktop::Media m = track();
  serveTrack(m, "/slow/5000/a.jpg");
  auto first = WithCancel(Context::Background());
  auto second = WithCancel(Context::Background());
  std::optional<std::string> a, b;
  auto start = Clock::now();
  std::thread ta([&] { a = resolve(m, {}, first.ctx); });
  while (fake_.ImageRequests().empty() && Clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
  std::thread tb([&] { b = resolve(m, {}, second.ctx); });
  std::this_thread::sleep_for(50ms);
  second.cancel();
  tb.join();
  first.cancel();
  ta.join();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(Exists(miss(m)));
  EXPECT_EQ(fake_.ImageRequests().size(), 1u);
}

// A cached cover is found while another track's resolution holds the turn for its transfers.
TEST_F(CoverTest, CachedCoverNeedsNoTurn) {
  desktop::Media slow = track("A"), cached = track("B");
  serveTrack(slow, "/slow/10000/a.jpg");
  cache_.Write(CoverKey(cached) + ".img", testing::MakePNG(1024, 1024));
  auto cc = WithCancel(Context::Background());
  std::atomic<bool> slowDone{false};
  std::thread t([&] {
    (void)resolve(slow, {}, cc.ctx);
    slowDone = true;
  });
  auto start = Clock::now();
  while (fake_.ImageRequests().empty() && Clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fake_.ImageRequests().size(), 1u);
  EXPECT_EQ(resolve(cached), img(cached));
  EXPECT_FALSE(slowDone.load());
  cc.cancel();
  t.join();
}

TEST_F(CoverTest, SuccessfulDownloadPrunesTheCache) {
  for (int i = 0; i < 230; ++i) {
    std::string name = "old" + std::to_string(i) + ".img";
    cache_.Write(name, "x");
    age(cache_ / name, std::chrono::hours(10 + i));
  }
  desktop::Media m = track();
  serveTrack(m, "/cover/a.jpg");
  EXPECT_EQ(resolve(m), img(m));
  auto names = cacheNames();
  EXPECT_EQ(names.size(), 200u);
  EXPECT_TRUE(Exists(img(m)));
  EXPECT_TRUE(Exists(cache_ / "old0.img"));     // among the newest
  EXPECT_FALSE(Exists(cache_ / "old229.img"));  // the oldest went
}

TEST(NewCoverResolver, CacheDirectory) {
  testing::EnvGuard xdg("XDG_CACHE_HOME"), home("HOME");
  testing::LogCapture log;
  TempDir dir;
  xdg.Set((dir / "cache").c_str());
  auto r = NewCoverResolver(1024, Settings{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Dir(), dir / "cache/tarvik/cover");
  struct stat st {};
  ASSERT_EQ(::stat(r->Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  xdg.Set("relative/cache");
  EXPECT_FALSE(NewCoverResolver(1024, Settings{}));
  xdg.Set(nullptr);
  home.Set(nullptr);
  EXPECT_FALSE(NewCoverResolver(1024, Settings{}));
  EXPECT_EQ(log.With("[封面] 找不到缓存目录，高清封面关闭: ").size(), 2u);

  dir.Write("file", "not a directory");
  xdg.Set((dir / "file").c_str());
  EXPECT_FALSE(NewCoverResolver(1024, Settings{}));
  EXPECT_EQ(log.With("[封面] 建不了缓存目录，高清封面关闭: ").size(), 1u);
}

}  // namespace
}  // namespace tarvik::music
