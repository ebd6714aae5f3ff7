#include "core/routes.h"

#include <map>

#include "base/compare.h"
#include "base/duration.h"
#include "base/escape.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/quote.h"
#include "base/strings.h"
#include "core/prometheus.h"

namespace tarvik::core {
namespace {

struct EndpointsResponse {
  int64_t port = 0;
  std::vector<LanAddr> addrs;
};
constexpr auto JsonFields(const EndpointsResponse*) {
  using json::F;
  return std::tuple{F("port", &EndpointsResponse::port), F("addrs", &EndpointsResponse::addrs)};
}

struct EnrollRequest {
  std::string code;
  std::string device;
  std::string cert;
};
constexpr auto JsonFields(const EnrollRequest*) {
  using json::F;
  return std::tuple{F("code", &EnrollRequest::code), F("device", &EnrollRequest::device),
                    F("cert", &EnrollRequest::cert)};
}

constexpr size_t kMaxEndpoints = 8;

// The fast tier goes to peers on the local network, and only when the hub has one.
bool tierFor(const MetricsRoutes& s, const httpd::Request& r) {
  if (!s.hub->FastEnabled()) return false;
  return s.subnets ? s.subnets->PeerIsLocal(r.remoteAddr) : PeerIsLocal(r.remoteAddr, s.net);
}

// One frame as an event: "data: ", the frame, a blank line.
std::string event(const std::string& frame) {
  std::string ev;
  ev.reserve(frame.size() + 8);
  ev += "data: ";
  ev += frame;
  ev += "\n\n";
  return ev;
}

// An event stream after its handler returned: fed by the hub on the connection's loop, with a keep-alive
// comment every `keepAlive`. Lives on that loop; the hub's subscription holds it until the response ends.
class eventStream : public std::enable_shared_from_this<eventStream> {
 public:
  eventStream(std::shared_ptr<httpd::OpenResponse> resp, Duration keepAlive)
      : resp_(std::move(resp)), keepAlive_(keepAlive) {}

  // A frame the client cannot take yet is dropped; a client gone ends the subscription (OnEnd).
  void OnFrame(const Frame& f) { resp_->Send(event(*f)); }

  void SchedulePing() {
    resp_->Loop()->PostAfter(keepAlive_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->resp_->Send(": ping\n\n") == httpd::OpenResponse::Sent::kGone) return;
      self->SchedulePing();
    });
  }

 private:
  const std::shared_ptr<httpd::OpenResponse> resp_;
  const Duration keepAlive_;
};

// The stream's handler runs on the network loop and returns at once: the response stays open and the hub
// feeds it from there, so a stream holds no thread.
void handleStream(const MetricsRoutes& s, httpd::ResponseWriter& w, httpd::Request& r) {
  bool lan = tierFor(s, r);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Accel-Buffering", "no");
  w.Header().Set("X-Link", lan ? "lan" : "remote");
  // Sends the status (200) and header now; null when the connection or the peer runs too many handlers.
  auto open = w.Detach();
  if (!open) {
    HttpError(w, 503, "503 Service Unavailable");
    return;
  }
  auto stream = std::make_shared<eventStream>(open, s.keepAlive);
  auto sub = s.hub->Subscribe(lan, open->Loop(), [stream](const Frame& f) { stream->OnFrame(f); });
  open->OnEnd([hub = s.hub, sub] { hub->Unsubscribe(sub); });
  std::string head = "retry: 2000\n\n";
  if (auto first = s.hub->Snapshot(lan)) head += event(**first);

  Logf("指标流已连接: {}（{}，{} 一帧）", r.remoteAddr, lan ? "局域网" : "远端",
       FormatDuration(lan ? s.hub->Fast() : s.hub->Slow()));
  open->Send(std::move(head));
  stream->SchedulePing();
}

void handleSnapshot(const MetricsRoutes& s, httpd::ResponseWriter& w, httpd::Request& r) {
  bool lan = tierFor(s, r);
  w.Header().Set("X-Link", lan ? "lan" : "remote");
  auto frame = s.hub->Snapshot(lan);
  if (!frame) {
    HttpError(w, 503, "still warming up");
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(**frame);
}

void handleEndpoints(const MetricsRoutes& s, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Header().Set("X-Link", tierFor(s, r) ? "lan" : "remote");
  EndpointsResponse resp{s.port, LanEndpoints(s.net)};
  if (resp.addrs.size() > kMaxEndpoints) resp.addrs.resize(kMaxEndpoints);
  WriteJSON(w, resp);
}

void handleEnroll(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r) {
  EnrollRequest req;
  if (!Decode(w, r, req, kEnrollBodyLimit)) return;
  if (auto res = c.clients->Enroll(c.confDir, req.code, req.device, req.cert); !res) {
    Logf("注册失败（{}） 来自 {} 设备 {}", res.error(), ClientIP(r.remoteAddr), Quote(req.device));
    w.DelayReply(c.fails->Penalize(r.remoteAddr, r.path));
    Reject(w);
    return;
  }
  Logf("已登记控制设备 {} 来自 {}（当前共 {} 台）", Quote(req.device), ClientIP(r.remoteAddr), c.clients->Count());
  WriteJSON(w, std::map<std::string, bool>{{"ok", true}});
}

}  // namespace

std::string ClientIP(std::string_view remoteAddr) {
  auto hp = SplitHostPort(remoteAddr);
  return hp ? hp->host : std::string(remoteAddr);
}

namespace {

// The token the request carries: Authorization "Bearer <token>" or the bare token, else the query
// parameter "token".
bool hasToken(const MetricsRoutes& s, const httpd::Request& r) {
  std::string got = r.header.Get("Authorization");
  if (StartsWith(got, "Bearer ")) got.erase(0, 7);
  if (got.empty()) got = QueryValue(r.rawQuery, "token");
  return ConstantTimeEqual(got, s.token);
}

}  // namespace

bool RunsInline(const MetricsRoutes& s, const httpd::Request& r) {
  // The control routes call out (Mihomo, the desktop bus) and enrollment writes files: they get a
  // handler thread. An event stream is fed on the loop (handleStream).
  if (r.path.starts_with("/api/ctl/") || r.path == "/api/enroll") return false;
  // A scrape reads the kernel's files and may walk every process for the GPU load.
  if (r.path == "/metrics" && s.exporter != nullptr) return !hasToken(s, r);
  // Snapshot and endpoints, rejections, unknown paths and wrong methods answer at once.
  return true;
}

httpd::Handler TokenGuard(const MetricsRoutes& s, httpd::Handler h) {
  return [&s, h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (hasToken(s, r)) {
      h(w, r);
      return;
    }
    w.DelayReply(s.fails->Penalize(r.remoteAddr, r.path));
    Reject(w);
  };
}

httpd::Handler ControlGuard(const ControlRoutes& c, ControlHandler h) {
  return [&c, h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (auto device = c.clients->Verify(r.peerCertDER)) {
      h(w, r, *device);
      return;
    }
    Logf("控制请求被拒（无有效客户端证书） 来自 {} {}", ClientIP(r.remoteAddr), r.path);
    Reject(w);
  };
}

httpd::Handler Handler(const MetricsRoutes& s, const ControlRoutes* c) {
  auto router = std::make_shared<httpd::Router>();
  auto metrics = [&s](void (*fn)(const MetricsRoutes&, httpd::ResponseWriter&, httpd::Request&)) {
    return TokenGuard(s, [&s, fn](httpd::ResponseWriter& w, httpd::Request& r) { fn(s, w, r); });
  };
  router->Handle("GET", "/api/stream", metrics(handleStream));
  router->Handle("GET", "/api/snapshot", metrics(handleSnapshot));
  router->Handle("GET", "/api/endpoints", metrics(handleEndpoints));
  if (s.exporter != nullptr) {
    router->Handle("GET", "/metrics", TokenGuard(s, [&s](httpd::ResponseWriter& w, httpd::Request& r) {
                     ServeMetrics(*s.exporter, w, r);
                   }));
  }
  if (c) {
    router->Handle("POST", "/api/enroll",
                   [c](httpd::ResponseWriter& w, httpd::Request& r) { handleEnroll(*c, w, r); });
    RegisterMihomo(*router, *c);
    RegisterDesktop(*router, *c);
    RegisterArt(*router, *c);
    RegisterLyrics(*router, *c);
    RegisterIcon(*router, *c);
  }
  return [router](httpd::ResponseWriter& w, httpd::Request& r) { router->ServeHTTP(w, r); };
}

}  // namespace tarvik::core
