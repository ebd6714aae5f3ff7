// The cover resolver: NetEase-family players publish small covers over MPRIS; this replaces such a cover
// with a large picture of the same album from the NetEase Cloud Music web API (found by searching for the
// track, or given by the play queue's hint), downloaded from the NetEase image host at the wanted size and
// kept in a disk cache ("<cache>/tarvik/cover"). Cache files are named after the track's key: "<key>.img"
// holds a replacement, "<key>.miss" (empty, 0600) marks a failed resolution for 6 hours, ".dl-*" files are
// downloads in progress.
//
// Thread-safety: ResolveHinted may be called from many threads; one resolution runs at a time (network
// transfers included), so a track is never downloaded twice at once and a second caller finds the first
// one's picture. A caller whose Context ends while it waits for its turn gives up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/settings.h"
#include "desktop/desktop.h"
#include "httpc/client.h"
#include "music/media_key.h"

namespace tarvik::music {

// A song as the NetEase search and detail replies describe it (other keys are ignored).
struct NeteaseArtist {
  std::string name;
};
struct NeteaseAlbum {
  std::string name;
  std::string picURL;
};
struct NeteaseSong {
  int64_t id = 0;
  std::string name;
  int64_t duration = 0;  // milliseconds
  std::vector<NeteaseArtist> artists;
  NeteaseAlbum album;
};
constexpr auto JsonFields(const NeteaseArtist*) { return std::tuple{json::F("name", &NeteaseArtist::name)}; }
constexpr auto JsonFields(const NeteaseAlbum*) {
  return std::tuple{json::F("name", &NeteaseAlbum::name), json::F("picUrl", &NeteaseAlbum::picURL)};
}
constexpr auto JsonFields(const NeteaseSong*) {
  using json::F;
  return std::tuple{F("id", &NeteaseSong::id), F("name", &NeteaseSong::name), F("duration", &NeteaseSong::duration),
                    F("artists", &NeteaseSong::artists), F("album", &NeteaseSong::album)};
}

// Replies larger than this are not covers: a download that goes beyond fails, and so does a cover file
// or data URL of the art route.
inline constexpr size_t kMaxCoverBytes = 8 << 20;

class CoverResolver {
 public:
  // A resolver that fetches pictures of `size` × `size` pixels into `dir`, which must exist. The HTTP
  // client has a whole-request limit of 10 s and trusts what `settings` says (CA file, fixed
  // resolutions).
  CoverResolver(int64_t size, std::string dir, const Settings& settings);

  // The path of a large replacement for the cover of `media`, whose player shows the picture at
  // `artPath`; nullopt when there is none: the player is not a NetEase one, the track has no title, the
  // player's own cover is at least 400 px on its shorter side, an earlier failure is less than 6 hours
  // old, or this resolution fails (then it logs why and marks the failure). A hint's picture address is
  // tried first; the web API's search is the fallback. Logs one "[封面] " line per network resolution.
  std::optional<std::string> ResolveHinted(const Context& ctx, const desktop::Media& media,
                                           const std::string& artPath, const NcmHint& hint);

  // Keeps the 200 most recently modified entries of the cache directory.
  void Prune();

  int64_t Size() const { return size_; }
  const std::string& Dir() const { return dir_; }

 private:
  // The album picture address of the track: search, the first song that matches, then its detail.
  Result<std::string> lookup(const Context& ctx, const desktop::Media& media);
  // GETs `address` with the web site's Referer and a browser's User-Agent and decodes the first JSON value
  // of the body (at most 4 MiB) into `out`. Errors: the transport's, "HTTP <status>", the decoder's.
  template <class T>
  Result<void> getJSON(const Context& ctx, const std::string& address, T& out);
  // Fetches the picture at `address` (only from the image host, over HTTPS, at size × size) and renames it
  // to `dest` when it is worth replacing a cover of `had` pixels.
  Result<void> download(const Context& ctx, const std::string& address, const std::string& dest, int64_t had);

  // One resolution at a time: waits for the turn, false when `ctx` ends first.
  bool acquire(const Context& ctx);
  void release();

  const int64_t size_;
  const std::string dir_;
  const std::string api_;    // web API base without a final '/'
  const std::string site_;   // sent as Referer
  const std::string imageHost_;
  const httpc::Client client_;

  Mutex mu_;
  CondVar idle_;
  bool busy_ GUARDED_BY(mu_) = false;
};

// The resolver with its cache in "tarvik/cover" under the user's cache directory (made 0700 with its
// parents), or null after logging "[封面] 找不到缓存目录，高清封面关闭: <why>" or
// "[封面] 建不了缓存目录，高清封面关闭: <error>".
std::unique_ptr<CoverResolver> NewCoverResolver(int64_t size, const Settings& settings);

// Whether a player is a NetEase Cloud Music one: its display name and bus name, joined by a blank and
// lower-cased, contain "netease" or "cloudmusic".
bool LooksLikeNetease(std::string_view playerName, std::string_view busName);

// The cache key of the track `media` plays (MediaKey of title, artist, album and length).
std::string CoverKey(const desktop::Media& media);

// Whether a picture of `got` pixels (shorter side) should replace a cover of `had`: at least 1.5 times as
// large, or at least 200 px when the old cover could not be read (`had` ≤ 0).
bool CoverWorthIt(int64_t got, int64_t had);

// Whether `song` is the track of `media`: equal folded titles, lengths within 2 s of each other, equal
// folded albums (when the track names one), and a shared artist (when the track names any).
bool SongMatches(const desktop::Media& media, const NeteaseSong& song);
// The folded artist text and its folded parts cut at any of "、/,;&+·"; empty ones left out.
std::set<std::string> ArtistTokens(std::string_view artist);
// Whether one of the song's artists shares a token with `artist` (true when `artist` has no tokens).
bool ArtistOverlap(std::string_view artist, const NeteaseSong& song);

}  // namespace tarvik::music
