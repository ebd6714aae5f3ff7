// The lyrics fetcher against the fake music services over real HTTP on loopback: which service is asked
// in which order and whose answer wins, how failures stay out of the cache, the cache's hits, misses,
// expiry and pruning, and the gate that makes concurrent callers share one lookup.
#include "music/lyrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <thread>

#include "base/escape.h"
#include "music/lyrics_text.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_music.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarvik::music {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeCatalog;
using testing::FakeLrclibTrack;
using testing::FakeMusic;
using testing::FakeSong;
using ::testing::HasSubstr;
using testing::TempDir;

// In milliseconds, as GetHinted takes it. LRCLIB records count whole seconds, so they are built
// with kLength / 1000 = 200, while NetEase songs carry the value as it is.
constexpr int64_t kLength = 200'000;

// An LRC text of `n` lines, one per second, each line's text starting with `word`.
std::string lrcLines(int n, std::string_view word = "line") {
  // Times start at one second, so "ne" with n = 2 gives "[00:01.00]ne 1" and "[00:02.00]ne 2". The
  // text comes from RenderLRC, as the fetcher's own results do, so tests may compare the two
  // whole.
  std::vector<LyricLine> lines;
  for (int i = 0; i < n; i++) lines.push_back({int64_t(i + 1) * 1000, fmt::format("{} {}", word, i + 1)});
  return RenderLRC(lines);
}

// Line feeds as JSON writes them.
std::string escapeLines(std::string s) {
  // Each replacement turns one character into two, a backslash and an 'n'; stepping by 2 goes on
  // searching right behind them.
  for (size_t i = 0; (i = s.find('\n', i)) != std::string::npos; i += 2) s.replace(i, 1, "\\n");
  return s;
}

// The record holds plain words as well, so a result with timed lines shows that synced text is
// preferred. Another `album` makes the request with "Album" miss and the one without an album hit.
FakeLrclibTrack lrclibSynced(std::string album = "Album") {
  return {"Song", "Artist", std::move(album), kLength / 1000, false, "plain words", lrcLines(3, "lrclib")};
}
// Without synced text lrclibToResult falls through to the plain lyrics, which are only
// provisional: NetEase is still asked for timed ones.
FakeLrclibTrack lrclibPlain() {
  return {"Song", "Artist", "Album", kLength / 1000, false, "  plain words\n", ""};
}

// Title and artist fit what the tests ask for, so `durationMs` alone can make the song fail to
// match. An empty `tlyric` leaves the result without a translation.
FakeSong neteaseSong(int64_t id, std::string lrc, std::string tlyric = "", int64_t durationMs = kLength) {
  return {id,
          "Song",
          {"Artist"},
          "Album",
          durationMs,
          "http://p1.music.126.net/x/1.jpg",
          std::move(lrc),
          std::move(tlyric)};
}

// A request in short: "lrclib+album", "lrclib", "search", "lyric <id>".
std::vector<std::string> shortCalls(const FakeMusic& fake) {
  // The album tells LRCLIB's two tries apart, and the id shows which song the search settled on.
  // Reading the id without a check relies on neteaseLyricByID putting one into each lyric request.
  std::vector<std::string> out;
  for (const auto& c : fake.Calls()) {
    auto q = ParseQuery(c.Query());
    std::string svc = testing::FakeServiceOf(c.Path());
    if (svc == "lrclib") {
      svc = q.contains("album_name") ? "lrclib+album" : "lrclib";
    } else if (svc == "lyric") {
      svc += " " + q.find("id")->second;
    }
    out.push_back(svc);
  }
  return out;
}

class LyricsTest : public ::testing::Test {
 protected:
  // The fetcher builds its paths as dir + "/" + key, so an empty directory would send the cache
  // files to the file system's root.
  void SetUp() override { ASSERT_FALSE(cache_.Path().empty()); }

  // A fetcher whose services are the fake; built on first use, so tests set the catalogue first.
  LyricsFetcher& fetcher() {
    if (!fetcher_) {
      Settings s;
      // The final '/' is there on purpose: the constructor has to cut it, or the request path
      // would start with "//api/get". `neteaseSite` keeps its slash, since it is sent unchanged as
      // the "Referer".
      s.lrclibAPI = fake_.URL() + "/";
      s.neteaseAPI = fake_.URL();
      s.neteaseSite = fake_.URL() + "/";
      // The fetcher is tied to stop_, so a test can play the stopping process with stop_.cancel(),
      // apart from the Context a caller passes.
      fetcher_ = std::make_unique<LyricsFetcher>(cache_.Path(), s, stop_.ctx);
    }
    return *fetcher_;
  }
  LyricsResult get(int64_t songID = 0, std::string_view album = "Album", int64_t lengthMs = kLength,
                   const Context& ctx = Context::Background()) {
    return fetcher().GetHinted(ctx, NcmHint{songID, ""}, "Song", "Artist", album, lengthMs);
  }
  std::string key(std::string_view album = "Album") const {
    // Uses kLength, so it names the cache files only of lookups made with that length, give or
    // take the part of a second.
    return MediaKey("Song", "Artist", album, kLength);
  }
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(cache_.Path()))
      out.push_back(e.path().filename());
    // Directory order is unspecified; sorting allows comparison with a fixed list and the binary
    // searches of the pruning test.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Sets a file's modification time to `age` ago.
  void age(const std::string& name, std::chrono::seconds age) {
    timeval tv[2];
    // utimes takes the access time first and the modification time second. The cache judges a
    // marker by the second one; both are set alike.
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= age.count();
    tv[1] = tv[0];
    ASSERT_EQ(::utimes((cache_ / name).c_str(), tv), 0);
  }

  // Members are destroyed in reverse order, so the fetcher goes before the stop Context, the fake
  // services and the directory it works with.
  TempDir cache_;
  FakeMusic fake_{FakeCatalog{}};
  CancelableContext stop_ = WithCancel(Context::Background());
  std::unique_ptr<LyricsFetcher> fetcher_;
};

// --- Which service, in which order, and whose answer -----------------------------------------------

TEST_F(LyricsTest, ServiceOrderAndWhoseAnswerWins) {
  // Both credits are timed before the first line of lrcLines at one second, so they stay at the
  // front after sorting, where DropCredits looks for them.
  const std::string credits = "[00:00.00]作词：某人\n[00:00.50]作曲：某人\n";
  // `calls` lists the expected requests in order, in the short form of shortCalls. `trans` only
  // says whether a translation must be present, not what it holds.
  struct Case {
    const char* name;
    std::vector<FakeLrclibTrack> lrclib;
    std::vector<FakeSong> netease;
    int64_t hint = 0;
    std::string album = "Album";
    int64_t lengthMs = kLength;
    std::string kind, source;
    std::string textHas;  // a piece of the text
    bool trans = false;
    std::vector<std::string> calls;
  };
  // One case a paragraph.
  // clang-format off
  const Case cases[] = {
      {"LRCLIB synced without a hint: NetEase is never asked",
       {lrclibSynced()}, {neteaseSong(7, lrcLines(3), lrcLines(3))}, 0, "Album", kLength,
       "synced", "lrclib", "[00:01.00]lrclib 1", false, {"lrclib+album"}},
      {"LRCLIB misses with the album, finds without it",
       {lrclibSynced("Other Album")}, {}, 0, "Album", kLength,
       "synced", "lrclib", "lrclib 3", false, {"lrclib+album", "lrclib"}},
      {"no album: one LRCLIB request, then NetEase search and lyric, credits dropped",
       {}, {neteaseSong(7, credits + lrcLines(2, "ne"), lrcLines(2, "译"))}, 0, "", kLength,
       "synced", "netease", "[00:01.00]ne 1\n[00:02.00]ne 2", true, {"lrclib", "search", "lyric 7"}},
      {"LRCLIB plain loses to NetEase synced",
       {lrclibPlain()}, {neteaseSong(7, lrcLines(2, "ne"))}, 0, "Album", kLength,
       "synced", "netease", "ne 2", false, {"lrclib+album", "search", "lyric 7"}},
      {"LRCLIB plain stays when NetEase has no matching song",
       {lrclibPlain()}, {neteaseSong(7, lrcLines(2), "", kLength + 5001)}, 0, "Album", kLength,
       "plain", "lrclib", "plain words", false, {"lrclib+album", "search"}},
      {"instrumental: NetEase is not asked",
       {{"Song", "Artist", "Album", 200, true, "", ""}}, {neteaseSong(7, lrcLines(2))}, 7, "Album", kLength,
       "instrumental", "lrclib", "", false, {"lrclib+album"}},
      {"synced text without a readable time tag falls back to the plain text",
       {{"Song", "Artist", "Album", 200, false, "plain words", "[ar:x]\nno tags here"}}, {}, 0, "", kLength,
       "plain", "lrclib", "plain words", false, {"lrclib", "search"}},
      {"a hint id asks NetEase by id without searching",
       {}, {neteaseSong(7, lrcLines(2, "ne"))}, 7, "", kLength,
       "synced", "netease", "ne 1", false, {"lrclib", "lyric 7"}},
      {"a hint id without a lyric falls back to the search",
       {}, {{8, "Intro", {"Artist"}, "", kLength, "", "", ""}, neteaseSong(9, lrcLines(2, "ne"))}, 8, "", kLength,
       "synced", "netease", "ne 1", false, {"lrclib", "lyric 8", "search", "lyric 9"}},
      {"the first candidate that matches wins: wrong length, wrong artist, then the song",
       {},
       {neteaseSong(5, lrcLines(1), "", kLength + 6000), {6, "Song", {"Somebody"}, "", kLength, "", lrcLines(1), ""},
        neteaseSong(7, lrcLines(2, "ne"))},
       0, "", kLength, "synced", "netease", "ne 2", false, {"lrclib", "search", "lyric 7"}},
      {"a lyric of credits only is no lyric",
       {}, {neteaseSong(7, credits)}, 0, "", kLength,
       "none", "", "", false, {"lrclib", "search", "lyric 7"}},
      {"no length: no search at NetEase",
       {}, {neteaseSong(7, lrcLines(2))}, 0, "", 0,
       "none", "", "", false, {"lrclib"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalogue takes NetEase's songs first and LRCLIB's records second, the reverse of the
    // order in Case.
    fake_.SetCatalog({c.netease, c.lrclib});
    fake_.ClearCalls();
    // The hint is no part of the cache key, so cases that differ only in hint or catalogue share a
    // key.
    auto r = fetcher().GetHinted(Context::Background(), NcmHint{c.hint, ""}, "Song", "Artist", c.album,
                                 c.lengthMs);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.source, c.source);
    EXPECT_THAT(r.text, HasSubstr(c.textHas));
    EXPECT_EQ(!r.trans.empty(), c.trans) << r.trans;
    // Holds for the "none" cases too: each service that was asked gave a proper answer, or NetEase
    // could not be searched for want of a length.
    EXPECT_TRUE(r.certain);
    EXPECT_FALSE(r.cached);
    // Order counts. With a plain LRCLIB record and a song 5001 ms too long, the list ends at
    // "search": no song matched, so no lyric was requested and the plain text stayed.
    EXPECT_THAT(shortCalls(fake_), ElementsAreArray(c.calls));
    // An entry left behind would answer the next case with the same album and length. The
    // directory is made again because the fetcher expects it to exist and does not create it when
    // writing.
    std::filesystem::remove_all(cache_.Path());
    std::filesystem::create_directory(cache_.Path());
  }
}

TEST_F(LyricsTest, TranslationUpgradeNeedsEightyPercentOfTheLines) {
  // The two sides of the limit against LRCLIB's 100 lines: 79 * 100 = 7900 is below 100 * 80 =
  // 8000, so LRCLIB's lyric stays; 80 * 100 = 8000 is not below it, so NetEase's replaces it.
  for (int neteaseLines : {79, 80}) {
    SCOPED_TRACE(neteaseLines);
    fake_.SetCatalog({{neteaseSong(7, lrcLines(neteaseLines, "ne"), lrcLines(neteaseLines, "译"))},
                      {{"Song", "Artist", "Album", 200, false, "", lrcLines(100, "lrclib")}}});
    fake_.ClearCalls();
    // A key of its own per round; LRCLIB's record still fits the length.
    auto r = fetcher().GetHinted(Context::Background(), NcmHint{7, ""}, "Song", "Artist", "Album",
                                 kLength + (neteaseLines - 79) * 1000);
    EXPECT_EQ(r.kind, "synced");
    if (neteaseLines == 79) {
      EXPECT_EQ(r.source, "lrclib");
      EXPECT_EQ(r.trans, "");
    } else {
      EXPECT_EQ(r.source, "netease");
      EXPECT_EQ(r.trans, lrcLines(80, "译"));
    }
    // The requests are the same in both rounds: the line count and the translation are known only
    // once NetEase's lyric has been read. The hint makes the search needless.
    EXPECT_THAT(shortCalls(fake_), ElementsAre("lrclib+album", "lyric 7"));
  }
  // Without a translation NetEase's lines never replace LRCLIB's.
  fake_.Set("trans=0");
  // The added 2000 ms give a third key; with either earlier length the stored result of that round
  // would be returned and NetEase not asked.
  auto r =
      fetcher().GetHinted(Context::Background(), NcmHint{7, ""}, "Song", "Artist", "Album", kLength + 2000);
  EXPECT_EQ(r.source, "lrclib");
}

// The requests as the services see them: paths, sorted form-encoded queries and bodies, and headers.
TEST_F(LyricsTest, RequestsCarryTheQueriesAndHeadersTheServicesExpect) {
  // The LRCLIB side is empty, so the lookup runs through all its steps. The name has a non-ASCII
  // letter and a space, and the artist an '&' that would split the form if it were not encoded.
  fake_.SetCatalog({{{42, "周 Song", {"A&B"}, "", 215'500, "", lrcLines(1), ""}}, {}});
  auto r = fetcher().GetHinted(Context::Background(), {}, "  周 Song ", " A&B ", " The Album ", 215'500);
  EXPECT_EQ(r.source, "netease");
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "GET");
  // The outer spaces of title, artist and album are gone, and 215500 ms became 215: the division
  // cuts the fraction instead of rounding.
  EXPECT_EQ(calls[0].target,
            "/api/get?album_name=The+Album&artist_name=A%26B&duration=215&track_name=%E5%91%A8+Song");
  EXPECT_EQ(calls[1].target, "/api/get?artist_name=A%26B&duration=215&track_name=%E5%91%A8+Song");
  EXPECT_EQ(calls[2].method, "POST");
  EXPECT_EQ(calls[2].target, "/api/search/get/");
  // The search term is the trimmed title and artist joined by one space, which form encoding
  // writes as '+'.
  EXPECT_EQ(calls[2].body, "limit=10&s=%E5%91%A8+Song+A%26B&type=1");
  EXPECT_EQ(calls[3].target, "/api/song/lyric?id=42&kv=1&lv=1&tv=-1");
}

TEST_F(LyricsTest, HeadersNameTheAgentAndTheSite) {
  std::vector<testing::StubRequest> seen;
  // The handler runs while the test's thread is blocked in GetHinted, hence the lock. Reading
  // `seen` afterwards needs none, as both requests were answered before the call returned.
  std::mutex mu;
  testing::StubServer srv([&](const testing::StubRequest& req, testing::StubConn& conn) {
    {
      std::lock_guard lk(mu);
      seen.push_back(req);
    }
    // A 404 is LRCLIB's definite "no such track", which sends the lookup on to NetEase; an error
    // status would end it here. The empty song list below then stops it after the search, which
    // makes two requests.
    if (req.Path() == "/api/get") return (void)conn.Reply(404, "Not Found", "application/json", "{}");
    conn.Reply(200, "OK", "application/json", R"({"result":{"songs":[]}})");
  });
  Settings s;
  s.lrclibAPI = srv.URL();
  s.neteaseAPI = srv.URL();
  // Differs from the server's address, so the check below shows that the "Referer" comes from this
  // setting and not from the API address.
  s.neteaseSite = "https://music.example/";
  LyricsFetcher f(cache_.Path(), s);
  (void)f.GetHinted(Context::Background(), {}, "Song", "Artist", "", kLength);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    // The test sets no project address, so this is the one Settings starts with.
    EXPECT_EQ(req.Header("User-Agent"), "tarvik (https://github.com/pellmoor/tarvik-agent)");
  }
  // Only neteaseDo adds the header; requests to LRCLIB do not pass through it.
  EXPECT_FALSE(seen[0].HasHeader("Referer"));
  EXPECT_EQ(seen[1].Header("Referer"), "https://music.example/");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/x-www-form-urlencoded");
}

// --- Failures: uncertain, never cached ------------------------------------------------------------

TEST_F(LyricsTest, ServiceFailuresAreUncertainAndNotCached) {
  // Each knob spoils one step, and `calls` must end with that step: nothing is asked after a
  // failure.
  struct Case {
    const char* knob;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"lrclib.status=500", {"lrclib+album"}},  // NetEase is not asked after a LRCLIB failure
      {"lrclib.status=429", {"lrclib+album"}},
      {"lrclib.garbage=1", {"lrclib+album"}},  // a 200 that does not decode is no "none"
      {"search.status=503", {"lrclib+album", "lrclib", "search"}},
      {"search.garbage=1", {"lrclib+album", "lrclib", "search"}},
      {"lyric.status=500", {"lrclib+album", "lrclib", "search", "lyric 7"}},
      {"lyric.garbage=1", {"lrclib+album", "lrclib", "search", "lyric 7"}},
  };
  // LRCLIB has no record, so in the search and lyric cases both of its tries are proper misses and
  // the lookup gets as far as the spoiled step.
  fake_.SetCatalog({{neteaseSong(7, lrcLines(2))}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    ASSERT_TRUE(fake_.Set(c.knob));
    fake_.ClearCalls();
    auto r = get();
    EXPECT_EQ(r.kind, "none");
    EXPECT_FALSE(r.certain);
    EXPECT_THAT(shortCalls(fake_), ElementsAreArray(c.calls));
    // That covers the ".none" marker as well: written after a failure, it would hide the track's
    // lyrics for seven days.
    EXPECT_THAT(cacheFiles(), ::testing::IsEmpty());
    EXPECT_FALSE(fetcher().Peek("Song", "Artist", "Album", kLength));
    // Back to normal, the next request asks again and gets the lyric.
    std::string off = std::string(c.knob).substr(0, std::string(c.knob).find('=') + 1) + "0";
    // The knob's name up to and including '=' is kept and the value replaced, so
    // "lrclib.status=500" becomes "lrclib.status=0".
    ASSERT_TRUE(fake_.Set(off));
    r = get();
    EXPECT_EQ(r.source, "netease");
    EXPECT_TRUE(r.certain);
    // The successful retry stored its lyric under the key all cases share; left there, it would
    // answer the next case before the knob had any effect.
    std::filesystem::remove(cache_ / (key() + ".lyr"));
  }
}

TEST_F(LyricsTest, EndedContextsGiveUncertainAnswers) {
  fake_.SetCatalog({{}, {lrclibSynced()}});
  auto c = WithCancel(Context::Background());
  // The gate is free, and lock() looks at the Context only while it has to wait, so this lookup
  // does get the slot. It is the request to LRCLIB that fails.
  c.cancel();
  auto r = get(0, "Album", kLength, c.ctx);
  EXPECT_EQ(r.kind, "none");
  EXPECT_FALSE(r.certain);
  EXPECT_THAT(cacheFiles(), ::testing::IsEmpty());

  // The agent stopping ends a lookup in flight at once, whatever its caller's Context says.
  ASSERT_TRUE(fake_.Set("lrclib.delay=3000"));
  // The delay of 3 s is shorter than LRCLIB's own limit of 5 s, so without the stop the lookup
  // would succeed after 3 s. Ending within 2 s can only come from stop_.
  auto t0 = Clock::now();
  std::thread stopper([this] {
    std::this_thread::sleep_for(100ms);
    stop_.cancel();
  });
  r = get();
  stopper.join();
  EXPECT_FALSE(r.certain);
  EXPECT_LT(Clock::now() - t0, 2s);
}

// --- The cache --------------------------------------------------------------------------------------

TEST_F(LyricsTest, FoundLyricsAreServedFromTheCacheForever) {
  fake_.SetCatalog({{neteaseSong(7, lrcLines(2, "ne"), lrcLines(2, "译"))}, {}});
  auto first = get();
  ASSERT_EQ(first.source, "netease");
  fake_.ClearCalls();
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{key() + ".lyr"});
  struct stat st {};
  ASSERT_EQ(::stat((cache_ / (key() + ".lyr")).c_str(), &st), 0);
  // Cache files are readable by their owner only; the marker of a miss is held to the same mode
  // further down.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Pins the stored format: the order of the keys, line feeds escaped, other characters written as
  // they are. Doubled braces are fmt's way of writing a single one.
  EXPECT_EQ(testing::ReadFileText(cache_ / (key() + ".lyr")),
            fmt::format(R"({{"kind":"synced","text":"{}","trans":"{}","source":"netease"}})",
                        escapeLines(lrcLines(2, "ne")), escapeLines(lrcLines(2, "译"))));

  // Far beyond the seven days a miss lasts: load() checks the age of ".none" markers only, so a
  // found lyric does not expire.
  age(key() + ".lyr", 400 * 24h);
  // Case, white space and sub-second length do not change the track.
  auto again = fetcher().GetHinted(Context::Background(), {}, "SONG ", "artist", "Al bum", kLength + 999);
  EXPECT_TRUE(again.cached);
  EXPECT_TRUE(again.certain);
  EXPECT_EQ(again.text, first.text);
  EXPECT_EQ(again.trans, first.trans);
  EXPECT_EQ(again.source, "netease");
  auto peeked = fetcher().Peek("Song", "Artist", "Album", kLength);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->text, first.text);
  EXPECT_TRUE(peeked->cached);
  EXPECT_EQ(fake_.Calls().size(), 0u);
}

TEST_F(LyricsTest, NoLyricsIsRememberedForSevenDays) {
  // With an empty catalogue LRCLIB misses twice and the search finds no song. All of these are
  // proper answers, so the "none" is certain and gets a marker.
  auto miss = get();
  EXPECT_EQ(miss.kind, "none");
  EXPECT_TRUE(miss.certain);
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{key() + ".none"});
  struct stat st {};
  ASSERT_EQ(::stat((cache_ / (key() + ".none")).c_str(), &st), 0);
  // The marker carries no content; its existence and modification time say everything.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fake_.ClearCalls();
  age(key() + ".none", 6 * 24h);
  auto r = get();
  EXPECT_TRUE(r.cached);
  EXPECT_EQ(r.kind, "none");
  EXPECT_EQ(fake_.Calls().size(), 0u);

  // Seven days on the track is asked for again; still nothing renews the marker.
  age(key() + ".none", 7 * 24h);
  // An age of exactly seven days is already too old, because modifiedWithin asks for strictly
  // less.
  EXPECT_FALSE(fetcher().Peek("Song", "Artist", "Album", kLength));
  r = get();
  EXPECT_FALSE(r.cached);
  // One request with the album and one without, both from this lookup: the hit at six days made
  // none.
  EXPECT_EQ(fake_.Count("/api/get"), 2);
  // Opening an existing empty file need not change its time, so storeMiss sets it explicitly; Peek
  // sees the marker as fresh again.
  EXPECT_TRUE(fetcher().Peek("Song", "Artist", "Album", kLength));

  // Lyrics found later replace the marker.
  age(key() + ".none", 8 * 24h);
  fake_.SetCatalog({{}, {lrclibSynced()}});
  r = get();
  EXPECT_EQ(r.source, "lrclib");
  // store() removes the marker once the lyric is written, so the two files do not remain side by
  // side.
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{key() + ".lyr"});
}

TEST_F(LyricsTest, UnusableCacheFilesCountAsAbsent) {
  fake_.SetCatalog({{}, {lrclibSynced()}});
  // In turn: a kind that belongs in a marker, no kind at all, JSON cut short, text after a
  // complete object, and an empty file. load() must pass over each, and as there is no marker
  // either, the services are asked.
  for (std::string_view content : {R"({"kind":"none","text":"x"})", R"({"text":"x"})", R"({"kind":"synced",)",
                                   R"({"kind":"synced"} junk)", ""}) {
    SCOPED_TRACE(content);
    // Also replaces the good file that the lookup of the previous round stored.
    cache_.Write(key() + ".lyr", content);
    fake_.ClearCalls();
    EXPECT_FALSE(fetcher().Peek("Song", "Artist", "Album", kLength));
    auto r = get();
    EXPECT_FALSE(r.cached);
    EXPECT_EQ(r.source, "lrclib");
    EXPECT_EQ(fake_.Count("/api/get"), 1);
  }
}

TEST_F(LyricsTest, BlankTitleOrArtistIsCertainNoneWithoutLookup) {
  // The second artist is an ideographic space, which TrimSpace must treat as blank too. The hint
  // id does not help: the check comes before the cache, the gate and the services.
  for (auto [title, artist] : {std::pair{" \t", "Artist"}, std::pair{"Song", "\u3000"}}) {
    auto r = fetcher().GetHinted(Context::Background(), {7, ""}, title, artist, "Album", kLength);
    EXPECT_EQ(r.kind, "none");
    EXPECT_TRUE(r.certain);
    EXPECT_FALSE(r.cached);
  }
  EXPECT_EQ(fake_.Calls().size(), 0u);
  EXPECT_THAT(cacheFiles(), ::testing::IsEmpty());
}

TEST_F(LyricsTest, WritesPruneTheCacheToItsNewestEntries) {
  for (int i = 0; i < 505; i++) cache_.Write(fmt::format("{:032x}.none", i), "");
  // Number 0 is the oldest at 1000 s and number 504 the newest at 496 s. The padded names sort in
  // the same order as the numbers.
  for (int i = 0; i < 505; i++) age(fmt::format("{:032x}.none", i), std::chrono::seconds(1000 - i));
  fake_.SetCatalog({{}, {lrclibSynced()}});
  ASSERT_EQ(get().source, "lrclib");
  auto files = cacheFiles();
  // The lookup adds its ".lyr" to the 505 markers, which makes 506; keeping 500 removes numbers 0
  // to 5. The new file is the newest, so it survives its own pruning.
  EXPECT_EQ(files.size(), 500u);
  EXPECT_TRUE(std::binary_search(files.begin(), files.end(), key() + ".lyr"));
  // The six oldest went.
  EXPECT_FALSE(std::binary_search(files.begin(), files.end(), fmt::format("{:032x}.none", 5)));
  EXPECT_TRUE(std::binary_search(files.begin(), files.end(), fmt::format("{:032x}.none", 6)));
}

// --- The gate ---------------------------------------------------------------------------------------

TEST_F(LyricsTest, ConcurrentCallersForOneTrackShareOneLookup) {
  fake_.SetCatalog({{}, {lrclibSynced()}});
  // Keeps the first lookup running long enough for the other callers to arrive and wait at the
  // gate.
  ASSERT_TRUE(fake_.Set("lrclib.delay=300"));
  // Built before the callers start: fetcher() builds it on first use and is not itself thread-safe (the
  // first HTTP client loads its module, which left the callers time to build four).
  fetcher();
  std::vector<LyricsResult> got(4);
  std::vector<std::thread> callers;
  // Each thread writes to its own element, and the vector has its full size beforehand, so the
  // references stay valid.
  for (auto& g : got) callers.emplace_back([&] { g = get(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(fake_.Count("/api/get"), 1);
  int cached = 0;
  for (const auto& g : got) {
    EXPECT_EQ(g.source, "lrclib");
    cached += g.cached;
  }
  // The caller that fetched reports false. The others find its entry when they look at the cache
  // again after getting the slot, or at once if they come late.
  EXPECT_EQ(cached, 3);
}

TEST_F(LyricsTest, WaitingForTheGateEndsWithTheCallersContext) {
  fake_.SetCatalog({{}, {lrclibSynced()}});
  ASSERT_TRUE(fake_.Set("lrclib.delay=1500"));
  std::thread holder([&] { EXPECT_EQ(get().source, "lrclib"); });
  while (fake_.Count("/api/get") == 0) std::this_thread::sleep_for(5ms);
  // The fake has seen the holder's request, which is sent only with the slot taken, so the gate is
  // surely busy. The 100 ms run out long before the delayed reply comes.
  auto c = WithTimeout(Context::Background(), 100ms);
  auto t0 = Clock::now();
  // Another title means another key, so the cache cannot answer and the call has to queue.
  auto r = fetcher().GetHinted(c.ctx, {}, "Other", "Artist", "", kLength);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(r.kind, "none");
  EXPECT_FALSE(r.certain);
  holder.join();
  EXPECT_EQ(fake_.Count("/api/get"), 1);  // the one that gave up asked nobody
}

// A lookup of one track can hold the gate for seconds; the cached answer of another must not wait for it.
TEST_F(LyricsTest, CacheHitsDoNotWaitForAnotherTracksLookup) {
  fake_.SetCatalog({{}, {lrclibSynced(), {"Cached", "Artist", "", 200, false, "", lrcLines(2)}}});
  // Fills the cache before the delay is switched on, so this lookup is quick and the later call
  // has an entry to find.
  ASSERT_EQ(fetcher().GetHinted(Context::Background(), {}, "Cached", "Artist", "", kLength).source, "lrclib");
  ASSERT_TRUE(fake_.Set("lrclib.delay=1500"));
  // Without this the loop below would count the request that filled the cache and go on before the
  // holder has the gate.
  fake_.ClearCalls();
  std::thread holder([&] { EXPECT_EQ(get().source, "lrclib"); });
  while (fake_.Count("/api/get") == 0) std::this_thread::sleep_for(5ms);
  auto t0 = Clock::now();
  auto r = fetcher().GetHinted(Context::Background(), {}, "Cached", "Artist", "", kLength);
  // Had the call queued behind the holder, it would have taken most of the 1.5 s delay.
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(r.cached);
  EXPECT_EQ(r.text, lrcLines(2));
  holder.join();
}

// --- Construction -----------------------------------------------------------------------------------

TEST(NewLyricsFetcher, MakesItsPrivateCacheOrTurnsTheFeatureOff) {
  testing::EnvGuard xdg("XDG_CACHE_HOME"), home("HOME");
  TempDir dir;
  testing::LogCapture log;

  xdg.Set((dir.Path() + "/cache").c_str());
  auto f = NewLyricsFetcher(Settings{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Dir(), dir.Path() + "/cache/tarvik/lyrics");
  struct stat st {};
  ASSERT_EQ(::stat(f->Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A relative cache path is not accepted, as the XDG rules demand; the feature is turned off with
  // one log line and a null fetcher.
  xdg.Set("relative/cache");
  EXPECT_FALSE(NewLyricsFetcher(Settings{}));
  EXPECT_EQ(log.With("[歌词] 找不到缓存目录，歌词关闭: ").size(), 1u);

  // An ordinary file stands where the cache directory's parent should be, so a cache home is found
  // but the directories below it cannot be made: the second of the two messages.
  dir.Write("file", "");
  xdg.Set((dir.Path() + "/file").c_str());
  EXPECT_FALSE(NewLyricsFetcher(Settings{}));
  EXPECT_EQ(log.With("[歌词] 建不了缓存目录，歌词关闭: ").size(), 1u);
}

}  // namespace
}  // namespace tarvik::music
