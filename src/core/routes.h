// The route table and what stands in front of every handler: the bearer-token check of the metrics routes,
// the client-certificate guard of the control routes, the failure penalty, and the reply conventions that
// every handler shares (JSON replies, plain-text errors, the JSON body reader, the rejection reply). Also
// the three metrics routes (stream, snapshot, endpoints) and the enrollment route. The records hold
// references to objects owned by the entry routine; handlers only read them, so everything here is safe
// for concurrent requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "collect/mihomo.h"
#include "core/clients.h"
#include "core/hub.h"
#include "core/lan.h"
#include "core/penalty.h"
#include "desktop/desktop.h"
#include "http/server.h"

namespace tarvik::music {
class CoverResolver;
class LyricsFetcher;
}

namespace tarvik::core {

class Exporter;

// --- Reply conventions ------------------------------------------------------------------------------

// "Content-Type: application/json", the status set earlier (200 if none), the JSON text and one line feed.
// A value that cannot be encoded gets 500 with the encoder's error.
template <class T>
void WriteJSON(httpd::ResponseWriter& w, const T& v) {
  auto text = json::Marshal(v);
  if (!text) {
    httpd::WriteError(w, 500, text.error().Text());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  text->push_back('\n');
  w.Write(*text);
}

// The plain-text error reply: `code`, the message and a line feed.
inline void HttpError(httpd::ResponseWriter& w, int code, std::string_view msg) {
  httpd::WriteError(w, code, msg);
}

// Rejected credentials are answered exactly like an unknown path.
inline void Reject(httpd::ResponseWriter& w) { httpd::NotFound(w); }

inline constexpr size_t kBodyLimit = 8192;
inline constexpr size_t kEnrollBodyLimit = 16384;

// Reads the first JSON value of the body (at most `limit` bytes) into `out`. On a malformed body, a body over
// the limit or a value of the wrong type it answers 400 "请求体不合法" and returns false.
template <class T>
bool Decode(httpd::ResponseWriter& w, httpd::Request& r, T& out, size_t limit = kBodyLimit) {
  auto read = [&r](char* buf, size_t n) { return r.body->Read(buf, n); };
  if (!json::DecodeFirst(read, limit, out)) {
    HttpError(w, 400, "请求体不合法");
    return false;
  }
  return true;
}

// The host part of a peer address for log lines; the whole text when it has no port.
std::string ClientIP(std::string_view remoteAddr);

// --- Route records ----------------------------------------------------------------------------------

// What the metrics routes need.
struct MetricsRoutes {
  Hub* hub = nullptr;
  std::string token;
  FailTracker* fails = nullptr;
  int port = 9099;
  // Comment lines keep idle streams alive through proxies and NAT.
  Duration keepAlive = std::chrono::seconds(20);
  NetEnv net;  // interface facts for the local-network rule and the endpoints list
  // When set, the local-network rule reads the networks through it rather than listing them per request.
  std::shared_ptr<SubnetWatch> subnets;
  // When set, GET /metrics serves scrapes through it (see core/prometheus.h).
  Exporter* exporter = nullptr;
};

// What the control routes need. `mihomo`, `desktop` and `lyrics` may be absent; handlers answer their
// not-available reply then. Without `cover` the art route serves the players' own covers.
struct ControlRoutes {
  std::shared_ptr<collect::Mihomo> mihomo;
  desktop::Desktop* desktop = nullptr;
  music::CoverResolver* cover = nullptr;
  music::LyricsFetcher* lyrics = nullptr;
  ClientStore* clients = nullptr;
  std::string confDir;
  FailTracker* fails = nullptr;
};

// A control handler also receives the device name under which the caller's certificate was enrolled.
using ControlHandler = std::function<void(httpd::ResponseWriter&, httpd::Request&, const std::string& device)>;

// Admits a request only with an enrolled client certificate; otherwise logs
// "控制请求被拒（无有效客户端证书） 来自 <ip> <path>" and sends the rejection reply (no penalty).
httpd::Handler ControlGuard(const ControlRoutes& c, ControlHandler h);

// Runs `h` when the request carries the agent's token (Authorization "Bearer <token>", the bare token, or
// the query parameter "token" when the header yields nothing); otherwise penalizes and rejects.
httpd::Handler TokenGuard(const MetricsRoutes& s, httpd::Handler h);

// Whether the server may answer `r` on its network loop (ServerOptions::runsInline): true for the routes
// that never block — snapshot, endpoints, a stream or scrape request whose token is wrong, rejections,
// unknown paths.
bool RunsInline(const MetricsRoutes& s, const httpd::Request& r);

// Registers the four proxy routes of `c` on `router`, each behind the control guard.
void RegisterMihomo(httpd::Router& router, const ControlRoutes& c);

// Registers the desktop routes (windows and apps, activation, media players) on `router`, each behind the
// control guard.
void RegisterDesktop(httpd::Router& router, const ControlRoutes& c);

// Registers the cover-art route (GET /api/ctl/media/art) on `router`, behind the control guard.
void RegisterArt(httpd::Router& router, const ControlRoutes& c);

// Registers the lyrics route (GET /api/ctl/media/lyrics) on `router`, behind the control guard.
void RegisterLyrics(httpd::Router& router, const ControlRoutes& c);

// The whole route table: the metrics routes (with an exporter, the scrape route too), then (with a ControlRoutes)
// the enrollment route and the control routes. `s` and `c` must outlive the handler.
httpd::Handler Handler(const MetricsRoutes& s, const ControlRoutes* c);

}  // namespace tarvik::core
