// The lyrics route: GET /api/ctl/media/lyrics answers with the lyrics of the track a player is playing
// (the now-playing player, or the one named by "player"), looked up by the lyrics fetcher — usually
// from its disk cache, which the prefetcher fills when the track changes. Without a desktop session or
// with the feature off it answers 503; a track without lyrics is an ordinary 200 with kind "none".
#include <tuple>

#include "base/escape.h"
#include "core/routes.h"
#include "desktop/desktop.h"
#include "music/lyrics.h"

namespace tarvik::core {
namespace {

// The reply: every field always written.
struct LyricsResponse {
  std::string player;
  std::string title;
  std::string artist;
  std::string album;
  int64_t lengthMs = 0;
  std::string kind;
  std::string lrc;   // LRC text, or the plain lyrics
  std::string tlrc;  // LRC text of a translation
  std::string source;
  bool certain = false;
  bool cached = false;
};
constexpr auto JsonFields(const LyricsResponse*) {
  using json::F;
  using L = LyricsResponse;
  return std::tuple{F("player", &L::player),   F("title", &L::title),       F("artist", &L::artist),
                    F("album", &L::album),     F("lengthMs", &L::lengthMs), F("kind", &L::kind),
                    F("lrc", &L::lrc),         F("tlrc", &L::tlrc),         F("source", &L::source),
                    F("certain", &L::certain), F("cached", &L::cached)};
}

void handleLyrics(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (c.desktop == nullptr) return HttpError(w, 503, "本机没有可用的桌面会话");
  if (c.lyrics == nullptr) return HttpError(w, 503, "歌词功能没开");
  std::string player = QueryValue(r.rawQuery, "player");
  auto m = player.empty() ? c.desktop->NowPlaying(r.ctx) : c.desktop->PlayerMedia(r.ctx, player);
  if (!m || m->title.empty()) return HttpError(w, 404, "当前没有正在播放的曲目");
  // A lookup that has begun is finished even when the phone goes away, so its answer lands in the cache
  // for the next request; GetHinted's own time limit still bounds it.
  auto res = c.lyrics->GetHinted(WithoutCancel(r.ctx), {}, m->title, m->artist, m->album, m->lengthMs);
  WriteJSON(w, LyricsResponse{m->player, m->title, m->artist, m->album, m->lengthMs, std::move(res.kind),
                              std::move(res.text), std::move(res.trans), std::move(res.source), res.certain,
                              res.cached});
}

}  // namespace

void RegisterLyrics(httpd::Router& router, const ControlRoutes& c) {
  router.Handle("GET", "/api/ctl/media/lyrics",
                ControlGuard(c, [&c](httpd::ResponseWriter& w, httpd::Request& r, const std::string&) {
                  handleLyrics(c, w, r);
                }));
}

}  // namespace tarvik::core
