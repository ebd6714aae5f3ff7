// The cover resolver against the loopback fake of the music services: the NetEase web API over plain HTTP
// and the image host over HTTPS under its own name (trusted through a throwaway CA), with real pictures and
// a real cache directory.
#include "music/cover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/file_io.h"
#include "music/image_header.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_music.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarvik::music {
namespace {

using namespace std::chrono_literals;
using testing::FakeCall;
using testing::FakeCatalog;
using testing::FakeMusic;
using testing::FakeSong;
using testing::TempDir;

// LooksLikeNetease finds "netease" in this bus name. The Chinese display name that track() sets
// holds neither search word, so recognising the default track rests on this constant alone.
constexpr const char* kNetease = "org.mpris.MediaPlayer2.netease-cloud-music";

// The title is a parameter because it is part of the cache key: tests that need several
// independent tracks pass different titles, so one track's picture or failure marker cannot answer
// for another.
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

// A song of the web API that matches `m` (half a second longer), with album picture `pic`.
FakeSong matchingSong(int64_t id, const desktop::Media& m, std::string pic = "") {
  // The extra 500 ms stay inside the 2000 ms slack of SongMatches. With the default empty `pic`
  // the song still matches the search, but its detail then has no picture address and lookup fails
  // there.
  return FakeSong{id, m.title, {"周杰伦"}, m.album, m.lengthMs + 500, std::move(pic), "", ""};
}

// Sets the modification time of `path` to `age` ago.
void age(const std::string& path, Duration ago) {
  // freshMiss compares the modification time with system_clock, so the age is counted back from
  // that same clock.
  auto t = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // utimensat wants whole seconds and the remaining nanoseconds separately: 1'500'000'000 ns
  // become 1 s and 500'000'000 ns. The first entry is the access time, the second the modification
  // time; both get the same value.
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

// The threshold is had * 3 / 2 in integer arithmetic, so an odd size rounds down: 201 gives 603 /
// 2 = 301, and 301 px pass while 300 px fail. Sizes of 0 and -1 both take the branch for an
// unreadable cover, where 200 px suffice.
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
  // Two artists in one string give three tokens: the whole folded text and each name. A song
  // credited to just one of them can therefore still match.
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
  // Apart from the plain match, a row varies one property of the song, so a failing row names the
  // rule that broke. The length rows sit on both sides of the inclusive limit: 269'000 + 2000 =
  // 271'000 matches and 271'001 does not.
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
  // The song has another album and no artists at all, yet it matches: SongMatches skips a
  // comparison when the track's own field is empty. Title and length still have to agree.
  EXPECT_TRUE(SongMatches(m, song("晴天", 269'000, {}, "范特西")));

  // The whole text is a token of its own, with blanks removed, letters lower-cased and separators
  // kept. The blank between the two semicolons folds to an empty field, which is dropped.
  EXPECT_EQ(ArtistTokens(" A 、b/C·d ; ;E+ F&g,h "),
            (std::set<std::string>{"a、b/c·d;;e+f&g,h", "a", "b", "c", "d", "e", "f", "g", "h"}));
  // The fields around the two separators are blank or empty and vanish, but the whole text folds
  // to "、/", which is not empty and so stays.
  EXPECT_EQ(ArtistTokens(" 、/ "), std::set<std::string>{"、/"});  // the whole text, no fields
  // Blank text folds to nothing, so not even the whole-text token remains. ArtistOverlap treats
  // such an empty set as no restriction and returns true.
  EXPECT_TRUE(ArtistTokens("  ").empty());
}

class CoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.neteaseAPI = fake_.URL();
    settings_.neteaseSite = fake_.URL() + "/";
    images_.Apply(settings_);
    // The resolver is built after the settings are complete, because its constructor copies the
    // addresses and creates its HTTP client from them. A later change to settings_ would not reach
    // it.
    resolver_ = std::make_unique<CoverResolver>(1024, cache_.Path(), settings_);
    small_ = files_ / "small.png";
    // The player's own cover is 300 px: below the 400 px that would end the resolution at once,
    // and large enough that a replacement needs 300 * 3 / 2 = 450 px.
    files_.Write("small.png", testing::MakePNG(300));
  }

  std::optional<std::string> resolve(const desktop::Media& m, const NcmHint& hint = {},
                                     const Context& ctx = Context::Background()) {
    return resolver_->ResolveHinted(ctx, m, small_, hint);
  }
  // The search finds the track; its album picture is `picPath` on the image host.
  void serveTrack(const desktop::Media& m, std::string_view picPath) {
    fake_.SetCatalog(FakeCatalog{{matchingSong(42, m, images_.PicURL(picPath))}, {}});
  }
  // A knob stays in force until it is set again, so tests that loop over cases put it back to 0.
  // ASSERT_TRUE leaves only this helper on failure; the calling test is marked as failed but runs
  // on.
  void set(std::string_view knob) { ASSERT_TRUE(fake_.Set(knob)) << knob; }
  // This and miss() repeat the resolver's file naming, which lets a test plant a cache entry
  // before a call as well as look for one afterwards.
  std::string img(const desktop::Media& m) const { return cache_ / (CoverKey(m) + ".img"); }
  std::string miss(const desktop::Media& m) const { return cache_ / (CoverKey(m) + ".miss"); }

  // Requests of the web API and of the image host.
  std::vector<FakeCall> apiCalls() const { return calls(false); }
  std::vector<FakeCall> imageCalls() const { return calls(true); }
  // A request that is not recognised as one for the image service counts as a web API call, so the
  // two lists together cover everything the fake recorded.
  std::vector<FakeCall> calls(bool images) const {
    std::vector<FakeCall> out;
    for (auto& c : fake_.Calls()) {
      if ((testing::FakeServiceOf(c.Path()) == "image") == images) out.push_back(c);
    }
    return out;
  }

  // Names left in the cache directory, temporary downloads included.
  std::vector<std::string> cacheNames() const {
    std::vector<std::string> out;
    for (const auto& e : ListDir(cache_.Path()).value_or({})) out.push_back(e.name);
    return out;
  }

  // Declaration order matters here: images_ is constructed from fake_ and scratch_, so both must
  // come first. Destruction runs backwards, so the resolver is gone before the servers and
  // directories it uses.
  TempDir scratch_, cache_, files_;
  FakeMusic fake_{FakeCatalog{}};
  testing::FakeImageHost images_{fake_, scratch_ / "ca.pem"};
  Settings settings_;
  std::unique_ptr<CoverResolver> resolver_;
  std::string small_;
  testing::LogCapture log_;
};

TEST_F(CoverTest, SearchDetailAndDownloadThenTheCache) {
  desktop::Media m = track();
  // A plain-http address with a query of its own: fetched over HTTPS with only the size as the query.
  std::string pic = images_.PicURL("/cover/a.jpg?imageView=1&thumbnail=140y140");
  // At 2001 ms too long, the first search result misses the slack by one millisecond and must be
  // passed over. Both 42 and 43 match after it; lookup stops at the first match, so 42 is the id
  // whose detail is requested.
  FakeSong tooLong = matchingSong(7, m);
  tooLong.durationMs = m.lengthMs + 2001;
  // substr(5) cuts "https" off the address and leaves "://...", so putting "http" in front yields
  // the plain-http form of the same address.
  fake_.SetCatalog(FakeCatalog{{tooLong, matchingSong(42, m, "http" + pic.substr(5)), matchingSong(43, m)}, {}});

  auto got = resolve(m);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, img(m));
  EXPECT_EQ(ImageShortSide(*got), 1024);

  auto api = apiCalls();
  ASSERT_EQ(api.size(), 2u);
  // The parameters are expected in alphabetical order (limit, s, type), although lookup lists them
  // as s, type, limit. The blank between title and artist becomes '+'.
  EXPECT_EQ(api[0].target,
            "/api/search/get?limit=10&s=%E6%99%B4%E5%A4%A9+%E5%91%A8%E6%9D%B0%E4%BC%A6&type=1");
  EXPECT_EQ(api[1].target, "/api/song/detail?ids=%5B42%5D");
  auto pics = imageCalls();
  ASSERT_EQ(pics.size(), 1u);
  // download takes only the path from the given address, so the original imageView and thumbnail
  // parameters disappear and the size parameter is the whole query.
  EXPECT_EQ(pics[0].target, "/cover/a.jpg?param=1024y1024");
  for (const auto& r : {api[0], api[1], pics[0]}) {
    EXPECT_EQ(r.Header("Referer"), settings_.neteaseSite);
    EXPECT_EQ(r.Header("User-Agent"),
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
              "Safari/537.36");
  }
  EXPECT_EQ(log_.With("[封面] 《晴天》已换成高清图").size(), 1u);
  // The picture is the sole entry: the temporary file was renamed rather than copied, and a
  // success writes no failure marker.
  EXPECT_EQ(cacheNames(), std::vector<std::string>{CoverKey(m) + ".img"});

  // The same track again, spelled differently and a fraction of a second longer: the cache answers.
  desktop::Media again = m;
  again.title = "晴  天";
  again.lengthMs += 400;
  EXPECT_EQ(resolve(again), img(m));
  // Still the two API calls and one picture from the first resolution. The changed blanks and the
  // extra 400 ms led to the same cache key, so the second call ended at the first cache check.
  EXPECT_EQ(fake_.Calls().size(), 3u);
}

TEST_F(CoverTest, NothingToDoWithoutANetworkRequest) {
  serveTrack(track(), "/cover/a.jpg");
  // Exactly 400 px is the edge: the resolver stops at "at least 400", so this cover counts as good
  // enough.
  files_.Write("large.png", testing::MakePNG(400));
  desktop::Media mpv = track();
  mpv.player = "org.mpris.MediaPlayer2.mpv";
  // Both names have to change, since the check runs over their joined text and either one could
  // still identify the player.
  mpv.playerName = "mpv";
  EXPECT_FALSE(resolver_->ResolveHinted(Context::Background(), track(), files_ / "large.png", {}));
  EXPECT_FALSE(resolve(mpv));
  EXPECT_FALSE(resolve(track("")));
  EXPECT_TRUE(fake_.Calls().empty());
  // These refusals happen before the resolver takes its turn or looks at the cache, so they leave
  // no failure marker either.
  EXPECT_TRUE(cacheNames().empty());
}

TEST_F(CoverTest, OnlyABiggerPictureReplacesTheCover) {
  // Separate titles keep the cases apart. With a single track, the marker left by the 449 px
  // failure would block the 450 px attempt for six hours.
  desktop::Media a = track("A"), b = track("B");
  serveTrack(a, "/a.jpg");
  set("image.max=449");
  EXPECT_FALSE(resolve(a));
  EXPECT_EQ(log_.With("[封面] 《A》没换成高清: 拿到的图只有 449px，相对原来的 300px 不值得换").size(), 1u);
  EXPECT_TRUE(Exists(miss(a)));
  EXPECT_FALSE(Exists(img(a)));

  serveTrack(b, "/b.jpg");
  set("image.max=450");
  EXPECT_EQ(resolve(b), img(b));
  EXPECT_EQ(ImageShortSide(img(b)), 450);

  // An unreadable own cover counts as 0 px: 200 px will do.
  desktop::Media c = track("C");
  serveTrack(c, "/c.png");
  set("image.max=200");
  EXPECT_EQ(resolver_->ResolveHinted(Context::Background(), c, files_ / "missing.png", {}), img(c));
  for (const auto& name : cacheNames()) EXPECT_FALSE(name.starts_with(".dl-")) << name;
}

TEST_F(CoverTest, FailureMarkerHoldsForSixHours) {
  desktop::Media m = track();
  serveTrack(m, "/cover/a.jpg");
  // The marker is planted by hand and then backdated, so the six-hour limit can be tested on both
  // sides without waiting.
  WriteSecret(miss(m), "").value();
  age(miss(m), 5h);
  EXPECT_FALSE(resolve(m));
  EXPECT_TRUE(fake_.Calls().empty());

  age(miss(m), 7h);
  // The success does not delete the old marker. That does no harm while the picture is cached,
  // because ResolveHinted checks for the picture before it looks at the marker.
  EXPECT_EQ(resolve(m), img(m));
  EXPECT_EQ(apiCalls().size(), 2u);
}

TEST_F(CoverTest, LookupFailuresLeaveAMarker) {
  desktop::Media noLength = track();
  // Without a length, lookup refuses before the search request, as the length comparison could not
  // be made. The length also enters the cache key, so miss() is computed from each case's own
  // track.
  noLength.lengthMs = 0;
  FakeSong shortOne = matchingSong(1, track()), otherAlbum = matchingSong(2, track());
  shortOne.durationMs = 1000;
  otherAlbum.album = "范特西";
  FakeSong noPicture = matchingSong(5, track());
  FakeSong withPicture = matchingSong(5, track(), images_.PicURL("/a.jpg"));
  struct Case {
    const char* what;
    desktop::Media m;
    std::vector<FakeSong> songs;
    std::vector<std::string> knobs;  // set for the case, then set back to 0
    std::string logged;
  } cases[] = {
      {"no length", noLength, {withPicture}, {}, "MPRIS 没给时长，不敢认歌"},
      {"search fails", track(), {withPicture}, {"search.status=503"}, "搜索: HTTP 503"},
      {"search garbage", track(), {withPicture}, {"search.garbage=1"}, "搜索: json: "},
      {"nothing matches", track(), {shortOne, otherAlbum}, {}, "2 个候选里没有四项全对的"},
      {"match without id", track(), {matchingSong(0, track(), images_.PicURL("/a.jpg"))}, {},
       "1 个候选里没有四项全对的"},
      {"detail fails", track(), {withPicture}, {"detail.status=500"}, "详情: HTTP 500"},
      {"detail without picture", track(), {noPicture}, {}, "详情里没有封面地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Most cases use the same track and so the same marker file. Without this removal, the marker
    // from the case before would end the next resolution before its lookup.
    std::remove(miss(c.m).c_str());
    fake_.SetCatalog(FakeCatalog{c.songs, {}});
    for (const auto& k : c.knobs) set(k);
    // The captured log keeps the lines of earlier cases, so the check is for one more matching
    // line than before, not for an absolute number.
    size_t before = log_.With("[封面] 《晴天》没换成高清: " + c.logged).size();
    EXPECT_FALSE(resolve(c.m));
    EXPECT_EQ(log_.With("[封面] 《晴天》没换成高清: " + c.logged).size(), before + 1);
    struct stat st {};
    ASSERT_EQ(::stat(miss(c.m).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Cutting at '=' turns "search.status=503" into "search.status", and adding "=0" switches the
    // knob off for the next case.
    for (const auto& k : c.knobs) set(k.substr(0, k.find('=')) + "=0");
  }
  // Every case fails inside lookup, so download never runs, even where the catalog holds a usable
  // picture address.
  EXPECT_TRUE(imageCalls().empty());
}

// Addresses off the image host or with another scheme are refused before any request; answers that are
// no picture fail without a cache entry, and a redirect is never followed.
TEST_F(CoverTest, DownloadRules) {
  // A host passes if it equals the image domain or ends with a dot and that domain, which is why
  // "evilimg.test" fails. Text before '@' is user information, so that row's host is 127.0.0.1.
  // The padding of 9437184 is 9 × 1048576, over the limit of 8 × 1048576 = 8388608 bytes.
  struct Case {
    std::string address;
    std::string knob;  // set for the case, then set back to 0
    std::string logged;
  } cases[] = {
      {"ftp://p1.img.test/x.jpg", "", "封面地址 scheme 不对: ftp"},
      {"file:///etc/passwd", "", "封面地址 scheme 不对: file"},
      {"https://evil.test/x.jpg", "", "封面不在网易图床上: evil.test"},
      {"https://p1.img.test@127.0.0.1:9/x.jpg", "", "封面不在网易图床上: 127.0.0.1"},
      {"https://img.test.evil.test/x.jpg", "", "封面不在网易图床上: img.test.evil.test"},
      {"https://evilimg.test/x.jpg", "", "封面不在网易图床上: evilimg.test"},
      {"https://[::1]:9/x.jpg", "", "封面不在网易图床上: ::1"},
      {"https://P1.IMG.TEST/x.jpg", "", "封面不在网易图床上: P1.IMG.TEST"},
      {"https://p1.img.test/%zz", "", "invalid URL escape"},
      {images_.PicURL("/x.jpg"), "image.status=404", "HTTP 404"},
      {images_.PicURL("/x.jpg"), "image.redirect=1", "HTTP 302"},
      {images_.PicURL("/x.jpg"), "image.pad=9437184", "封面超过 8388608 字节"},
      {images_.PicURL("/x.jpg"), "image.empty=1", "空响应"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.knob);
    if (!c.knob.empty()) set(c.knob);
    // This test leaves the catalog empty, so the fallback search finds no song. The result
    // therefore depends on the hint alone, and the call still ends in failure with a marker.
    EXPECT_FALSE(resolve(track(), NcmHint{1, c.address}));
    auto lines = log_.With("[封面] 《晴天》提示里的封面没用上，退回搜索: " + c.logged);
    EXPECT_EQ(lines.size(), 1u);
    // The failed fallback has just written a marker; left in place, it would stop the next case
    // before its hint was tried.
    std::remove(miss(track()).c_str());
    if (!c.knob.empty()) set(c.knob.substr(0, c.knob.find('=')) + "=0");
  }
  // Only the four addresses on the fake's own port reached it, each once; nothing followed the redirect.
  auto pics = imageCalls();
  EXPECT_EQ(pics.size(), 4u);
  for (const auto& r : pics) EXPECT_EQ(r.target, "/x.jpg?param=1024y1024");
  for (const auto& name : cacheNames()) EXPECT_FALSE(name.starts_with(".dl-")) << name;
  EXPECT_FALSE(Exists(img(track())));
}

TEST_F(CoverTest, HintFirstSearchAsFallback) {
  desktop::Media m = track();
  serveTrack(m, "/cover/found.jpg");
  EXPECT_EQ(resolve(m, NcmHint{42, images_.PicURL("/cover/hinted.jpg")}), img(m));
  EXPECT_EQ(log_.With("[封面] 《晴天》按提示直接换成高清图").size(), 1u);
  // A hint that works skips search and detail entirely; the picture request is the only traffic.
  EXPECT_TRUE(apiCalls().empty());

  desktop::Media other = track("雨天");
  serveTrack(other, "/cover/found.jpg");
  // The hint's picture is gone; by the time the search has found the track, the host answers again.
  set("image.status=404");
  // The hook clears the 404 when the detail request arrives. That is after the hinted download has
  // failed and before the fallback download starts, so only the second picture request succeeds.
  fake_.OnCall([this](const FakeCall& c) {
    if (c.Path() == "/api/song/detail") fake_.Set("image.status=0");
  });
  EXPECT_EQ(resolve(other, NcmHint{43, images_.PicURL("/cover/gone.jpg")}), img(other));
  EXPECT_EQ(log_.With("[封面] 《雨天》提示里的封面没用上，退回搜索: HTTP 404").size(), 1u);
  EXPECT_EQ(log_.With("[封面] 《雨天》已换成高清图").size(), 1u);
  // Both calls belong to the second track: one search and one detail.
  EXPECT_EQ(apiCalls().size(), 2u);
  fake_.OnCall(nullptr);
}

TEST_F(CoverTest, ConcurrentCallersShareOneDownload) {
  desktop::Media m = track();
  serveTrack(m, "/a.jpg");
  set("image.delay=300");
  std::optional<std::string> got[4];
  std::vector<std::thread> callers;
  // Each thread writes to its own array element, so the results need no lock; they are read only
  // after all threads have been joined.
  for (auto& g : got) callers.emplace_back([&] { g = resolve(m); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, img(m));
  // The delay keeps the first caller in its turn while the others arrive. Once a waiting caller
  // gets the turn, it checks the cache again and finds the finished picture, so it sends nothing.
  EXPECT_EQ(imageCalls().size(), 1u);
  EXPECT_EQ(apiCalls().size(), 2u);
}

// A caller that goes away ends its transfer at once, leaves no marker (the track is not to blame), and a
// caller waiting for its turn gives up too.
TEST_F(CoverTest, CancelledCallersStopAndLeaveNoMarker) {
  desktop::Media m = track();
  serveTrack(m, "/a.jpg");
  set("image.delay=60000");
  auto first = WithCancel(Context::Background());
  auto second = WithCancel(Context::Background());
  std::optional<std::string> a, b;
  auto start = Clock::now();
  std::thread ta([&] { a = resolve(m, {}, first.ctx); });
  while (imageCalls().empty() && Clock::now() - start < 20s) std::this_thread::sleep_for(5ms);
  // The second caller starts once the first one's picture request has been seen, so the turn is
  // certainly taken and this caller can only wait for it.
  std::thread tb([&] { b = resolve(m, {}, second.ctx); });
  std::this_thread::sleep_for(50ms);
  // The second caller is cancelled and joined while the first still holds the turn. Its return is
  // thus caused by its own cancellation and not by a release.
  second.cancel();
  tb.join();
  first.cancel();
  ta.join();
  EXPECT_LT(Clock::now() - start, 30s);  // not the picture's minute
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  // The two callers skip the marker for different reasons: the waiting one returns as soon as
  // acquire fails, and the downloading one sees that its context is done after the transfer breaks
  // off.
  EXPECT_FALSE(Exists(miss(m)));
  EXPECT_EQ(imageCalls().size(), 1u);
}

// A cached cover is found while another track's resolution holds the turn for its transfers.
TEST_F(CoverTest, CachedCoverNeedsNoTurn) {
  desktop::Media slow = track("A"), cached = track("B");
  serveTrack(slow, "/a.jpg");
  set("image.delay=10000");
  // A non-empty regular file under the track's key is all the cache check asks for, so a planted
  // picture counts as an earlier download.
  cache_.Write(CoverKey(cached) + ".img", testing::MakePNG(1024));
  auto cc = WithCancel(Context::Background());
  std::atomic<bool> slowDone{false};
  std::thread t([&] {
    (void)resolve(slow, {}, cc.ctx);
    slowDone = true;
  });
  auto start = Clock::now();
  while (imageCalls().empty() && Clock::now() - start < 20s) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(imageCalls().size(), 1u);
  EXPECT_EQ(resolve(cached), img(cached));
  // The other resolution is still unfinished at this point, which shows that the cached answer did
  // not wait for the turn to be released.
  EXPECT_FALSE(slowDone.load());
  // Cancelling ends the slow transfer, so the join need not wait for the delayed picture.
  cc.cancel();
  t.join();
}

TEST_F(CoverTest, SuccessfulDownloadPrunesTheCache) {
  // The ages run from 10 to 239 hours, growing with the number in the name, so the expected order
  // of removal is known.
  for (int i = 0; i < 230; ++i) {
    std::string name = "old" + std::to_string(i) + ".img";
    cache_.Write(name, "x");
    age(cache_ / name, std::chrono::hours(10 + i));
  }
  desktop::Media m = track();
  serveTrack(m, "/cover/a.jpg");
  EXPECT_EQ(resolve(m), img(m));
  auto names = cacheNames();
  // The new picture makes 231 entries, and pruning keeps the 200 most recently modified: the
  // download itself and old0 to old198. The 31 oldest, old199 to old229, are removed.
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

  // A relative path is not accepted as a cache directory, so the factory returns null instead of
  // creating something under the current working directory.
  xdg.Set("relative/cache");
  EXPECT_FALSE(NewCoverResolver(1024, Settings{}));
  xdg.Set(nullptr);
  home.Set(nullptr);
  EXPECT_FALSE(NewCoverResolver(1024, Settings{}));
  // Both refusals so far, the relative path and the missing variables, end in the same message.
  EXPECT_EQ(log.With("[封面] 找不到缓存目录，高清封面关闭: ").size(), 2u);

  // The path is absolute and so passes as the cache base, but directories cannot be created
  // beneath a regular file. The failure therefore comes from the second step and has its own
  // message.
  dir.Write("file", "not a directory");
  xdg.Set((dir / "file").c_str());
  EXPECT_FALSE(NewCoverResolver(1024, Settings{}));
  EXPECT_EQ(log.With("[封面] 建不了缓存目录，高清封面关闭: ").size(), 1u);
}

}  // namespace
}  // namespace tarvik::music
