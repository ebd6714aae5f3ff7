#include "music/lyrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "base/escape.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "base/xdg.h"
#include "music/lyrics_text.h"

namespace tarvik::music {

// The track as the services are asked about it: title, artist and album trimmed; matching NetEase songs
// uses the texts as the player gave them.
struct LyricsFetcher::Track {
  std::string_view title, artist, album;     // as given
  std::string_view tTitle, tArtist, tAlbum;  // trimmed
  int64_t lengthMs = 0;
};

namespace {

// The answer of LRCLIB's GET /api/get (other keys ignored).
struct lrclibGet {
  bool instrumental = false;
  std::string plainLyrics;
  std::string syncedLyrics;
};
constexpr auto JsonFields(const lrclibGet*) {
  using json::F;
  return std::tuple{F("instrumental", &lrclibGet::instrumental), F("plainLyrics", &lrclibGet::plainLyrics),
                    F("syncedLyrics", &lrclibGet::syncedLyrics)};
}

// A song of the NetEase search reply, as far as matching needs it.
struct neteaseArtist {
  std::string name;
};
constexpr auto JsonFields(const neteaseArtist*) { return std::tuple{json::F("name", &neteaseArtist::name)}; }
struct neteaseLyricSong {
  int64_t id = 0;
  std::string name;
  int64_t duration = 0;  // milliseconds
  std::vector<neteaseArtist> artists;
};
constexpr auto JsonFields(const neteaseLyricSong*) {
  using json::F;
  return std::tuple{F("id", &neteaseLyricSong::id), F("name", &neteaseLyricSong::name),
                    F("duration", &neteaseLyricSong::duration), F("artists", &neteaseLyricSong::artists)};
}
struct neteaseSearchResult {
  std::vector<neteaseLyricSong> songs;
};
constexpr auto JsonFields(const neteaseSearchResult*) {
  return std::tuple{json::F("songs", &neteaseSearchResult::songs)};
}
struct neteaseSearch {
  neteaseSearchResult result;
};
constexpr auto JsonFields(const neteaseSearch*) {
  return std::tuple{json::F("result", &neteaseSearch::result)};
}

// The NetEase lyric reply: "lrc" in the song's own language, "tlyric" its translation.
struct neteaseText {
  std::string lyric;
};
constexpr auto JsonFields(const neteaseText*) { return std::tuple{json::F("lyric", &neteaseText::lyric)}; }
struct neteaseLyric {
  neteaseText lrc;
  neteaseText tlyric;
};
constexpr auto JsonFields(const neteaseLyric*) {
  return std::tuple{json::F("lrc", &neteaseLyric::lrc), json::F("tlyric", &neteaseLyric::tlyric)};
}

// A "<key>.lyr" file.
struct storedLyrics {
  std::string kind;
  std::string text;
  std::string trans;
  std::string source;
};
constexpr auto JsonFields(const storedLyrics*) {
  using namespace json;
  return std::tuple{F("kind", &storedLyrics::kind), F("text", &storedLyrics::text, kOmitEmpty),
                    F("trans", &storedLyrics::trans, kOmitEmpty),
                    F("source", &storedLyrics::source, kOmitEmpty)};
}

// A cache file that big is not one we wrote for any real lyric; it counts as absent.
constexpr size_t kMaxCacheFile = 64 << 20;

LyricsResult none(bool certain) { return {std::string(kLyricsNone), "", "", "", certain, false}; }

std::string trimSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

httpc::ClientOptions clientOptions(const Settings& settings, Duration limit) {
  httpc::ClientOptions o;
  o.timeout = limit;
  o.caFile = settings.caFile;
  o.resolve = settings.resolve;
  o.userAgent = LyricsUserAgent(settings);
  return o;
}

// Whether the file at `path` exists and was modified less than `fresh` ago by the wall clock; a time in
// the future counts as fresh.
bool modifiedWithin(const std::string& path, std::chrono::hours fresh) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto mod =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return std::chrono::system_clock::now() - mod < fresh;
}

size_t countSyncedLines(std::string_view lrc) { return ParseLRC(lrc).size(); }

LyricsResult lrclibToResult(const lrclibGet& g) {
  LyricsResult r;
  r.certain = true;
  if (g.instrumental) {
    r.kind = kLyricsInstrumental;
    r.source = "lrclib";
    return r;
  }
  if (!TrimSpace(g.syncedLyrics).empty()) {
    if (auto lines = ParseLRC(g.syncedLyrics); !lines.empty()) {
      r.kind = kLyricsSynced;
      r.text = RenderLRC(lines);
      r.source = "lrclib";
      return r;
    }
  }
  if (auto plain = TrimSpace(g.plainLyrics); !plain.empty()) {
    r.kind = kLyricsPlain;
    r.text = plain;
    r.source = "lrclib";
    return r;
  }
  return none(true);
}

// The songs of a search reply; nullopt when the reply does not decode.
std::optional<std::vector<neteaseLyricSong>> parseNeteaseSongs(std::string_view body) {
  neteaseSearch s;
  if (!json::Unmarshal(body, s)) return std::nullopt;
  return std::move(s.result.songs);
}

// The id of the first song, in reply order, that is the track; 0 when none is.
int64_t pickNeteaseSong(const LyricsFetcher::Track& t, const std::vector<neteaseLyricSong>& songs) {
  for (const auto& s : songs) {
    LyricCandidate c{s.id, s.name, s.duration, {}};
    for (const auto& a : s.artists) c.artists.push_back(a.name);
    if (s.id > 0 && LyricsMatches(t.title, t.artist, t.album, t.lengthMs, c)) return s.id;
  }
  return 0;
}

// The result of a NetEase lyric reply: the lyric without its opening credits, with the translation when
// it has lines; "none" when nothing is left. nullopt when the reply does not decode.
std::optional<LyricsResult> neteaseLyrics(std::string_view body) {
  neteaseLyric l;
  if (!json::Unmarshal(body, l)) return std::nullopt;
  auto lines = DropCredits(ParseLRC(l.lrc.lyric));
  if (lines.empty()) return none(true);
  auto trans = DropCredits(ParseLRC(l.tlyric.lyric));
  LyricsResult r;
  r.kind = kLyricsSynced;
  r.text = RenderLRC(lines);
  if (!trans.empty()) r.trans = RenderLRC(trans);
  r.source = "netease";
  r.certain = true;
  return r;
}

}  // namespace

std::string LyricsUserAgent(const Settings& settings) { return "tarvik (" + settings.projectURL + ")"; }

LyricsFetcher::LyricsFetcher(std::string dir, const Settings& settings, Context stop)
    : dir_(std::move(dir)),
      lrclibAPI_(trimSlash(settings.lrclibAPI)),
      neteaseAPI_(trimSlash(settings.neteaseAPI)),
      neteaseSite_(settings.neteaseSite),
      lrclib_(clientOptions(settings, kLRCLIBLimit)),
      netease_(clientOptions(settings, kNeteaseLimit)),
      stop_(std::move(stop)) {}

std::unique_ptr<LyricsFetcher> NewLyricsFetcher(const Settings& settings, Context stop) {
  std::string home = CacheHome();
  if (home.empty()) {
    Logf("[歌词] 找不到缓存目录，歌词关闭: {}", NoCacheHomeReason());
    return nullptr;
  }
  std::string dir = JoinPath({home, "tarvik", "lyrics"});
  if (auto r = MakePrivateDirs(dir); !r) {
    Logf("[歌词] 建不了缓存目录，歌词关闭: {}", r.error());
    return nullptr;
  }
  return std::make_unique<LyricsFetcher>(std::move(dir), settings, std::move(stop));
}

// --- The gate and the cache ---------------------------------------------------------------------------

bool LyricsFetcher::lock(const Context& ctx) {
  // Wakes the waiters when `ctx` ends, so a caller never waits past its deadline. Destroyed after the
  // lock below is released: its removal waits for a running callback, which takes the lock.
  auto reg = ctx.OnCancel([this] {
    MutexLock lk(gateMu_);
    gateFree_.NotifyAll();
  });
  MutexLock lk(gateMu_);
  while (busy_) {
    if (ctx.Done()) return false;
    gateFree_.Wait(gateMu_);
  }
  busy_ = true;
  return true;
}

void LyricsFetcher::unlock() {
  {
    MutexLock lk(gateMu_);
    busy_ = false;
  }
  // Every waiter re-checks; one takes the slot, the others whose Context ended leave.
  gateFree_.NotifyAll();
}

std::optional<LyricsResult> LyricsFetcher::load(const std::string& key) const {
  if (auto text = ReadFile(dir_ + "/" + key + ".lyr", kMaxCacheFile, OverCap::kFail)) {
    storedLyrics s;
    if (json::Unmarshal(*text, s) && !s.kind.empty() && s.kind != kLyricsNone) {
      return LyricsResult{
          std::move(s.kind), std::move(s.text), std::move(s.trans), std::move(s.source), true, true};
    }
  }
  if (modifiedWithin(dir_ + "/" + key + ".none", kMissFresh)) {
    auto r = none(true);
    r.cached = true;
    return r;
  }
  return std::nullopt;
}

void LyricsFetcher::store(const std::string& key, const LyricsResult& r) {
  auto text = json::Marshal(storedLyrics{r.kind, r.text, r.trans, r.source});
  if (!text) return;
  if (auto w = WriteFileAtomic(dir_ + "/" + key + ".lyr", *text, 0600); !w) {
    Logf("[歌词] 落盘失败: {}", w.error());
    return;
  }
  ::unlink((dir_ + "/" + key + ".none").c_str());
  PruneDir(dir_, kKeepEntries);
}

void LyricsFetcher::storeMiss(const std::string& key) {
  std::string path = dir_ + "/" + key + ".none";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The marker's age is its modification time: a marker that existed already starts again from now.
    ::futimens(fd, nullptr);
    ::close(fd);
  }
  PruneDir(dir_, kKeepEntries);
}

// --- Lookups ----------------------------------------------------------------------------------------

LyricsResult LyricsFetcher::GetHinted(const Context& ctx, const NcmHint& hint, std::string_view title,
                                      std::string_view artist, std::string_view album, int64_t lengthMs) {
  Track t{title, artist, album, TrimSpace(title), TrimSpace(artist), TrimSpace(album), lengthMs};
  if (t.tTitle.empty() || t.tArtist.empty()) return none(true);

  std::string key = MediaKey(title, artist, album, lengthMs);
  // A cached answer needs no turn at the gate: a hit never waits behind another track's lookup, which may
  // take the whole 12 s. The gate still decides who fetches, and the winner looks at the cache again.
  if (auto hit = load(key)) return *hit;

  auto c = WithTimeout(ctx, kLookupLimit);
  struct release {
    CancelFunc cancel;
    ~release() { cancel(); }  // also takes the deadline off the timer at once
  } releaseCtx{c.cancel};
  auto stopping = stop_.OnCancel(c.cancel);
  if (!lock(c.ctx)) return none(false);
  struct unlocker {
    LyricsFetcher* f;
    ~unlocker() { f->unlock(); }
  } unlockGate{this};

  if (auto hit = load(key)) return *hit;
  auto got = fetchBoth(c.ctx, hint, t);
  if (!got) return none(false);
  got->certain = true;
  got->cached = false;
  if (got->kind == kLyricsNone) {
    storeMiss(key);
  } else {
    store(key, *got);
  }
  return *got;
}

std::optional<LyricsResult> LyricsFetcher::Peek(std::string_view title, std::string_view artist,
                                                std::string_view album, int64_t lengthMs) const {
  return load(MediaKey(title, artist, album, lengthMs));
}

std::optional<LyricsResult> LyricsFetcher::fetchBoth(const Context& ctx, const NcmHint& hint,
                                                     const Track& t) {
  auto r1 = fetchLRCLIB(ctx, t);
  if (!r1) return std::nullopt;  // NetEase is not asked when LRCLIB failed: the next request asks both again
  if (r1->kind == kLyricsNone) return fetchNetease(ctx, hint, t);
  if (r1->kind == kLyricsPlain) {
    // Timed lyrics beat plain ones.
    auto n = fetchNetease(ctx, hint, t);
    if (n && n->kind == kLyricsSynced) return n;
    return r1;
  }
  if (r1->kind == kLyricsSynced && hint.songID > 0) return upgradeForTrans(ctx, hint, t, *r1);
  return r1;
}

LyricsResult LyricsFetcher::upgradeForTrans(const Context& ctx, const NcmHint& hint, const Track& t,
                                            const LyricsResult& current) {
  auto n = fetchNetease(ctx, hint, t);
  if (!n || n->kind != kLyricsSynced || n->trans.empty()) return current;
  // A translated lyric that lacks more than a fifth of the lines is a worse lyric, translation or not.
  if (countSyncedLines(n->text) * 100 < countSyncedLines(current.text) * 80) return current;
  return *n;
}

std::optional<LyricsResult> LyricsFetcher::fetchLRCLIB(const Context& ctx, const Track& t) {
  auto r = lrclibOnce(ctx, t, true);
  // LRCLIB matches the album exactly; players often name it differently, so ask once more without it.
  if (r && r->kind == kLyricsNone && !t.tAlbum.empty()) return lrclibOnce(ctx, t, false);
  return r;
}

std::optional<LyricsResult> LyricsFetcher::lrclibOnce(const Context& ctx, const Track& t, bool withAlbum) {
  std::vector<std::pair<std::string, std::string>> q{{"track_name", std::string(t.tTitle)},
                                                     {"artist_name", std::string(t.tArtist)}};
  if (withAlbum && !t.tAlbum.empty()) q.emplace_back("album_name", t.tAlbum);
  if (t.lengthMs > 0) q.emplace_back("duration", std::to_string(t.lengthMs / 1000));
  httpc::Request req;
  req.url = lrclibAPI_ + "/api/get?" + FormEncode(q);
  req.bodyLimit = kMaxReplyBytes;
  auto resp = lrclib_.Do(ctx, req);
  if (!resp) return std::nullopt;
  if (resp->status == 404) return none(true);  // LRCLIB has no such track
  if (resp->status != 200) return std::nullopt;
  // A 200 whose body is no LRCLIB record is a broken answer, not a "no lyrics": it must not be cached.
  lrclibGet g;
  if (!json::UnmarshalFirst(resp->body, g)) return std::nullopt;
  return lrclibToResult(g);
}

std::optional<LyricsResult> LyricsFetcher::fetchNetease(const Context& ctx, const NcmHint& hint,
                                                        const Track& t) {
  if (hint.songID > 0) {
    if (auto r = neteaseLyricByID(ctx, hint.songID); r && r->kind != kLyricsNone) return r;
  }
  // Matching a search result needs the length; without it no song would ever match.
  if (t.lengthMs <= 0) return none(true);
  httpc::Request req;
  req.method = "POST";
  req.url = neteaseAPI_ + "/api/search/get/";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = FormEncode(
      {{"s", std::string(t.tTitle) + " " + std::string(t.tArtist)}, {"type", "1"}, {"limit", "10"}});
  auto body = neteaseDo(ctx, std::move(req));
  if (!body) return std::nullopt;
  auto songs = parseNeteaseSongs(*body);
  if (!songs) return std::nullopt;  // a 200 that is no search reply: a broken answer, not "no such song"
  int64_t id = pickNeteaseSong(t, *songs);
  if (id == 0) return none(true);
  return neteaseLyricByID(ctx, id);
}

std::optional<LyricsResult> LyricsFetcher::neteaseLyricByID(const Context& ctx, int64_t id) {
  httpc::Request req;
  req.url = neteaseAPI_ + "/api/song/lyric?" +
            FormEncode({{"id", std::to_string(id)}, {"lv", "1"}, {"kv", "1"}, {"tv", "-1"}});
  auto body = neteaseDo(ctx, std::move(req));
  if (!body) return std::nullopt;
  return neteaseLyrics(*body);
}

std::optional<std::string> LyricsFetcher::neteaseDo(const Context& ctx, httpc::Request req) {
  req.headers.emplace_back("Referer", neteaseSite_);
  req.bodyLimit = kMaxReplyBytes;
  auto resp = netease_.Do(ctx, req);
  if (!resp || resp->status != 200) return std::nullopt;
  return std::move(resp->body);
}

}  // namespace tarvik::music
