// The desktop control routes: the window and application lists of the shell extension and their
// activation, the MPRIS players (state, transport commands, seeking) and the screen lock. Without a desktop session every
// one of them answers 503.
#include <map>
#include <optional>

#include "base/escape.h"
#include "base/log.h"
#include "base/quote.h"
#include "core/routes.h"
#include "desktop/desktop.h"

namespace tarvik::core {
namespace {

using desktop::App;
using desktop::Media;
using desktop::Window;

// Each handler follows the same path: decode a body if the route has one, check c.desktop, call it
// with the request's context, then turn the result into JSON or an error status. The body is
// decoded first, so a request that Decode refuses ends there whether or not there is a desktop.
// RegisterDesktop binds the handlers through two adapters, one of which passes on the device name
// for the log line. The handlers keep no state of their own between requests.
constexpr std::string_view kNoDesktop = "本机没有可用的桌面会话";

struct DesktopResponse {
  // Optional so that the client can tell a failed read (null) from a desktop with nothing open (an
  // empty array).
  std::optional<std::vector<Window>> windows;
  std::optional<std::vector<App>> apps;
  // False only when a read failed with kBridgeMissing; another kind of error leaves it true beside
  // a null list.
  bool bridge = false;
};
// The pointer parameter has no name and is never read: its type alone picks the overload for this
// struct.
constexpr auto JsonFields(const DesktopResponse*) {
  using namespace json;
  return std::tuple{F("windows", &DesktopResponse::windows, kNullWhenAbsent | kEmptyArray),
                    F("apps", &DesktopResponse::apps, kNullWhenAbsent | kEmptyArray),
                    F("bridge", &DesktopResponse::bridge)};
}

// Both fields are optional so that presence decides, not value: a windowId of 0 still counts as
// given. When both are sent, windowId wins and appId is ignored.
struct ActivateRequest {
  std::optional<uint64_t> windowID;
  std::optional<std::string> appID;
};
constexpr auto JsonFields(const ActivateRequest*) {
  using json::F;
  return std::tuple{F("windowId", &ActivateRequest::windowID), F("appId", &ActivateRequest::appID)};
}

// The reply of GET /api/ctl/media: every field always written, "players" an array even when empty.
struct MediaResponse {
  // The defaults from here down are what the client gets when no player could be read, so each
  // must make sense as "nothing playing".
  std::string player;
  std::string playerName;
  std::string status;
  std::string title;
  std::string artist;
  std::string album;
  int64_t lengthMs = 0;
  int64_t positionMs = 0;
  bool canGoNext = false;
  bool canGoPrevious = false;
  bool canPause = false;
  bool canSeek = false;
  bool hasArt = false;
  std::vector<std::string> players;
};
constexpr auto JsonFields(const MediaResponse*) {
  using namespace json;
  using M = MediaResponse;
  return std::tuple{F("player", &M::player),         F("playerName", &M::playerName),
                    F("status", &M::status),         F("title", &M::title),
                    F("artist", &M::artist),         F("album", &M::album),
                    F("lengthMs", &M::lengthMs),     F("positionMs", &M::positionMs),
                    F("canGoNext", &M::canGoNext),   F("canGoPrevious", &M::canGoPrevious),
                    F("canPause", &M::canPause),     F("canSeek", &M::canSeek),
                    F("hasArt", &M::hasArt),         F("players", &M::players, kEmptyArray)};
}

struct CommandRequest {
  std::string player;
  std::string action;
};
constexpr auto JsonFields(const CommandRequest*) {
  using json::F;
  return std::tuple{F("player", &CommandRequest::player), F("action", &CommandRequest::action)};
}

struct SeekRequest {
  std::string player;
  int64_t positionMs = 0;
};
constexpr auto JsonFields(const SeekRequest*) {
  using json::F;
  return std::tuple{F("player", &SeekRequest::player), F("positionMs", &SeekRequest::positionMs)};
}

// Wording for the log only; the HTTP replies send the bare error text without this prefix.
std::string outcome(const Result<void>& r) { return r ? "成功" : "失败: " + r.error().Text(); }

void writeOK(httpd::ResponseWriter& w) { WriteJSON(w, std::map<std::string, bool>{{"ok", true}}); }

void handleDesktop(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (c.desktop == nullptr) return HttpError(w, 503, kNoDesktop);
  DesktopResponse resp;
  auto windows = c.desktop->Windows(r.ctx);
  auto apps = c.desktop->Apps(r.ctx);
  // Either call can reveal the missing bridge. If Windows fails with kBridgeMissing and Apps
  // succeeds, this is false; if Windows fails for another reason, it stays true and only "windows"
  // is null.
  resp.bridge = !(!windows && windows.error().Is(ErrKind::kBridgeMissing)) &&
                !(!apps && apps.error().Is(ErrKind::kBridgeMissing));
  // A failed list is left absent and not turned into an error status, so one failure does not hide
  // the other list.
  if (windows) resp.windows = std::move(*windows);
  if (apps) resp.apps = std::move(*apps);
  WriteJSON(w, resp);
}

void handleActivate(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r, const std::string& device) {
  ActivateRequest req;
  if (!Decode(w, r, req)) return;
  if (c.desktop == nullptr) return HttpError(w, 503, kNoDesktop);
  std::string label;
  Result<void> res;
  // Tests presence in this order; label and res are set together so that the log line below names
  // the target that was really tried.
  if (req.windowID) {
    label = "窗口 " + std::to_string(*req.windowID);
    res = c.desktop->ActivateWindow(r.ctx, *req.windowID);
  } else if (req.appID) {
    label = "应用 " + *req.appID;
    res = c.desktop->ActivateApp(r.ctx, *req.appID);
  } else {
    // Leaves before the log line, since nothing was attempted.
    return HttpError(w, 400, "要么给 windowId 要么给 appId");
  }
  // Logged ahead of the error check, so failed attempts are recorded too.
  Logf("[控制] {} 激活 {} — {}", device, label, outcome(res));
  if (!res) return HttpError(w, 502, res.error().Text());
  writeOK(w);
}

void handleMedia(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (c.desktop == nullptr) return HttpError(w, 503, kNoDesktop);
  std::string player = QueryValue(r.rawQuery, "player");
  // An absent or empty "player" means whatever NowPlaying picks; otherwise the named player is
  // asked.
  auto m = player.empty() ? c.desktop->NowPlaying(r.ctx) : c.desktop->PlayerMedia(r.ctx, player);
  MediaResponse resp;
  // Read apart from the player's state: the list can be filled when m failed, and a failure here
  // just leaves it empty.
  if (auto names = c.desktop->Players(r.ctx)) resp.players = std::move(*names);
  // No player is not an error for this route: the reply still goes out with blank texts, zeros and
  // false flags.
  if (m) {
    resp.player = m->player;
    resp.playerName = m->playerName;
    resp.status = m->status;
    resp.title = m->title;
    resp.artist = m->artist;
    resp.album = m->album;
    resp.lengthMs = m->lengthMs;
    resp.positionMs = m->positionMs;
    resp.canGoNext = m->canGoNext;
    resp.canGoPrevious = m->canGoPrevious;
    resp.canPause = m->canPause;
    resp.canSeek = m->canSeek;
    // The client learns only whether there is a cover, not its URL.
    resp.hasArt = !m->artURL.empty();
  }
  WriteJSON(w, resp);
}

void handleCommand(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r, const std::string& device) {
  CommandRequest req;
  if (!Decode(w, r, req)) return;
  if (c.desktop == nullptr) return HttpError(w, 503, kNoDesktop);
  // The action is not checked here; MediaCommand decides whether it is valid. Its failures are
  // answered with 400, unlike the 502 of activation and locking.
  auto res = c.desktop->MediaCommand(r.ctx, req.player, req.action);
  Logf("[控制] {} 媒体 {} → {} — {}", device, Quote(req.action), desktop::ShortPlayer(req.player), outcome(res));
  if (!res) return HttpError(w, 400, res.error().Text());
  writeOK(w);
}

void handleSeek(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r) {
  SeekRequest req;
  if (!Decode(w, r, req)) return;
  if (c.desktop == nullptr) return HttpError(w, 503, kNoDesktop);
  // The result lives only inside this if, because a seek writes no log line and needs nothing from
  // it after a success.
  if (auto res = c.desktop->Seek(r.ctx, req.player, req.positionMs); !res) {
    return HttpError(w, 400, res.error().Text());
  }
  writeOK(w);
}

// Takes no body, so there is no Decode step and the desktop check comes first.
void handleLock(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r, const std::string& device) {
  if (c.desktop == nullptr) return HttpError(w, 503, kNoDesktop);
  auto res = c.desktop->Lock(r.ctx);
  Logf("[控制] {} 锁屏 — {}", device, outcome(res));
  if (!res) return HttpError(w, 502, res.error().Text());
  writeOK(w);
}

}  // namespace

// The registered handlers hold c by reference, so it must outlive the router's use of them.
void RegisterDesktop(httpd::Router& router, const ControlRoutes& c) {
  // Adapter for handlers that write no log line: it drops the device name that ControlGuard
  // supplies. fn is captured by value because the parameter is gone once the adapter returns.
  auto plain = [&c](void (*fn)(const ControlRoutes&, httpd::ResponseWriter&, httpd::Request&)) {
    return ControlGuard(c, [&c, fn](httpd::ResponseWriter& w, httpd::Request& r, const std::string&) { fn(c, w, r); });
  };
  // Same adapter, but it hands the device name on for the log.
  auto logged = [&c](void (*fn)(const ControlRoutes&, httpd::ResponseWriter&, httpd::Request&, const std::string&)) {
    return ControlGuard(c, [&c, fn](httpd::ResponseWriter& w, httpd::Request& r, const std::string& d) {
      fn(c, w, r, d);
    });
  };
  router.Handle("GET", "/api/ctl/desktop", plain(handleDesktop));
  router.Handle("POST", "/api/ctl/activate", logged(handleActivate));
  router.Handle("GET", "/api/ctl/media", plain(handleMedia));
  router.Handle("POST", "/api/ctl/media/cmd", logged(handleCommand));
  router.Handle("POST", "/api/ctl/media/seek", plain(handleSeek));
  router.Handle("POST", "/api/ctl/lock", logged(handleLock));
}

}  // namespace tarvik::core
