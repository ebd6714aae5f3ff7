// The lyrics fetcher: finds the lyrics of a track at LRCLIB first and NetEase Cloud Music second, turns
// them into one result (timed LRC text with a translation when NetEase has one, plain text, or the word
// that the track is instrumental or has none) and keeps every definite answer in a disk cache
// ("<cache>/tarvik/lyrics"), so lyrics once found are never asked for again. Cache files are named after
// the track's key (MediaKey): "<key>.lyr" holds a found result as JSON, "<key>.none" (empty, 0600) marks
// for 7 days that the services have none; ".tmp-*" files are writes in progress.
//
// Thread-safety: GetHinted may be called from many threads. A one-slot gate admits one caller at a time
// to the cache-and-fetch section, so at most one lookup runs against the services at any moment and two
// callers for the same track never both fetch: the second finds the first one's cache entry. A cache hit
// is also answered before the gate, so it never waits for another track's lookup. Peek reads the cache
// without the gate; atomic renames keep readers from ever seeing a partial file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "base/settings.h"
#include "httpc/client.h"
#include "music/media_key.h"

namespace tarvik::music {

// The kinds of answer.
inline constexpr std::string_view kLyricsSynced = "synced";
inline constexpr std::string_view kLyricsPlain = "plain";
inline constexpr std::string_view kLyricsInstrumental = "instrumental";
inline constexpr std::string_view kLyricsNone = "none";

struct LyricsResult {
  std::string kind;      // one of the kinds above; empty only in the result of a Peek that found nothing
  std::string text;      // synced: LRC text as RenderLRC writes it; plain: the untimed lyrics, trimmed
  std::string trans;     // LRC text of a translation (NetEase only), or empty
  std::string source;    // "lrclib" or "netease"; empty for "none"
  bool certain = false;  // a service really answered (or the input was unusable): the answer may be cached
  bool cached = false;   // the answer came from the disk cache
};

class LyricsFetcher {
 public:
  // Service clients' whole-request limits, and how long one lookup may take, waiting for the gate included.
  static constexpr Duration kLRCLIBLimit = std::chrono::seconds(5);
  static constexpr Duration kNeteaseLimit = std::chrono::seconds(4);
  static constexpr Duration kLookupLimit = std::chrono::seconds(12);
  // A "none" answer is asked for again after this long (by the marker's modification time).
  static constexpr auto kMissFresh = std::chrono::hours(7 * 24);
  // The cache directory keeps this many of its newest entries after each write.
  static constexpr size_t kKeepEntries = 500;
  // Reply bodies of the services are read up to this size.
  static constexpr size_t kMaxReplyBytes = 4 << 20;

  // A fetcher whose cache is `dir`, which must exist. The service addresses, the project address of the
  // "User-Agent" and the trust of the HTTP clients come from `settings`. Lookups end when `stop` ends (the
  // process is stopping), whatever their callers' Contexts say.
  LyricsFetcher(std::string dir, const Settings& settings, Context stop = Context::Background());
  LyricsFetcher(const LyricsFetcher&) = delete;
  LyricsFetcher& operator=(const LyricsFetcher&) = delete;

  // The lyrics of a track: from the cache, else from the services (then written to the cache). Never
  // fails: a blank title or artist (after trimming) gives "none", certain, without any lookup or caching;
  // a failed service, a lookup past 12 s (waiting for the gate included) or the end of `ctx` gives
  // "none", not certain, and nothing is cached. `hint.songID`, when above 0, names the NetEase song, so
  // NetEase is asked by id, and synced lyrics from LRCLIB are traded for NetEase's when NetEase has a
  // translation and at least 80 % as many lines.
  LyricsResult GetHinted(const Context& ctx, const NcmHint& hint, std::string_view title,
                         std::string_view artist, std::string_view album, int64_t lengthMs);

  // The cached answer for a track, without the gate and without network use; nullopt when the cache has
  // none (or only a "none" marker older than 7 days).
  std::optional<LyricsResult> Peek(std::string_view title, std::string_view artist, std::string_view album,
                                   int64_t lengthMs) const;

  const std::string& Dir() const { return dir_; }

  struct Track;

 private:
  // The gate: waits for the one slot until `ctx` ends; false then.
  bool lock(const Context& ctx);
  void unlock();

  std::optional<LyricsResult> load(const std::string& key) const;
  void store(const std::string& key, const LyricsResult& r);
  void storeMiss(const std::string& key);

  // Each fetch step gives its answer, or nullopt when the service was not asked or did not answer
  // properly (a request that could not be made, a transport error or time-out, an unexpected status, a
  // body that could not be read or decoded).
  std::optional<LyricsResult> fetchBoth(const Context& ctx, const NcmHint& hint, const Track& t);
  LyricsResult upgradeForTrans(const Context& ctx, const NcmHint& hint, const Track& t,
                               const LyricsResult& current);
  std::optional<LyricsResult> fetchLRCLIB(const Context& ctx, const Track& t);
  std::optional<LyricsResult> lrclibOnce(const Context& ctx, const Track& t, bool withAlbum);
  std::optional<LyricsResult> fetchNetease(const Context& ctx, const NcmHint& hint, const Track& t);
  std::optional<LyricsResult> neteaseLyricByID(const Context& ctx, int64_t id);
  std::optional<std::string> neteaseDo(const Context& ctx, httpc::Request req);

  const std::string dir_;
  const std::string lrclibAPI_;   // without a final '/'
  const std::string neteaseAPI_;  // without a final '/'
  const std::string neteaseSite_;
  const httpc::Client lrclib_;
  const httpc::Client netease_;
  const Context stop_;

  Mutex gateMu_;
  CondVar gateFree_;
  bool busy_ GUARDED_BY(gateMu_) = false;
};

// The fetcher with its cache in "tarvik/lyrics" under the user's cache directory (made 0700 with its
// parents), or null after logging "[歌词] 找不到缓存目录，歌词关闭: <why>" or
// "[歌词] 建不了缓存目录，歌词关闭: <error>".
std::unique_ptr<LyricsFetcher> NewLyricsFetcher(const Settings& settings,
                                                Context stop = Context::Background());

// The "User-Agent" the lyrics services get: "tarvik (<project address>)".
std::string LyricsUserAgent(const Settings& settings);

}  // namespace tarvik::music
