// The proxy control routes: read a Mihomo group, switch its member, change the proxy mode, run a delay test.
// Each sits behind the control guard and logs one "[控制] " line per change.
#include <map>

#include "base/escape.h"
#include "base/log.h"
#include "base/quote.h"
#include "core/routes.h"

namespace tarvik::core {
namespace {

// Exposes the proxy controller over four guarded routes: one reads a group, the other three decode
// a JSON body and act on it. Those three run in a fixed order: decode, check c.mihomo, call it,
// log the outcome with the device name, then answer. Logging before the error check is what gets
// failed attempts recorded as well. Select and mode answer a bare ok, while group and test return
// the data the controller call produced.
struct SelectRequest {
  std::string group;
  std::string node;
};
constexpr auto JsonFields(const SelectRequest*) {
  using json::F;
  return std::tuple{F("Group", &SelectRequest::group), F("Node", &SelectRequest::node)};
}

struct ModeRequest {
  std::string mode;
};
constexpr auto JsonFields(const ModeRequest*) {
  using json::F;
  return std::tuple{F("Mode", &ModeRequest::mode)};
}

struct TestRequest {
  std::string group;
};
constexpr auto JsonFields(const TestRequest*) {
  using json::F;
  return std::tuple{F("Group", &TestRequest::group)};
}

constexpr std::string_view kNoMihomo = "本机没有 mihomo";
// A delay test runs members one after another on the controller's side; bound the whole wait.
constexpr Duration kTestLimit = std::chrono::seconds(100);

// Fits only calls that return no value; handleTest builds the same wording itself because its
// result carries data.
std::string outcome(const Result<void>& r) { return r ? "成功" : "失败: " + r.error().Text(); }

// A read changes nothing, so it writes no log line and is not given the device name.
void handleGroup(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!c.mihomo) return HttpError(w, 503, kNoMihomo);
  auto g = c.mihomo->Group(r.ctx, QueryValue(r.rawQuery, "name"));
  if (!g) return HttpError(w, 502, g.error().Text());
  WriteJSON(w, *g);
}

void handleSelect(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r,
                  const std::string& device) {
  SelectRequest req;
  if (!Decode(w, r, req)) return;
  if (!c.mihomo) return HttpError(w, 503, kNoMihomo);
  auto res = c.mihomo->Select(r.ctx, req.group, req.node);
  Logf("[控制] {} 把 {} 切到 {} — {}", device, Quote(req.group), Quote(req.node), outcome(res));
  // 502 because the request was understood and the call to the controller failed.
  if (!res) return HttpError(w, 502, res.error().Text());
  WriteJSON(w, std::map<std::string, bool>{{"ok", true}});
}

void handleMode(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r,
                const std::string& device) {
  ModeRequest req;
  if (!Decode(w, r, req)) return;
  if (!c.mihomo) return HttpError(w, 503, kNoMihomo);
  auto res = c.mihomo->SetMode(r.ctx, req.mode);
  Logf("[控制] {} 把 mihomo 模式切到 {} — {}", device, Quote(req.mode), outcome(res));
  // A failed mode change is answered with 400 whatever the cause, where select and test use 502.
  if (!res) return HttpError(w, 400, res.error().Text());
  WriteJSON(w, std::map<std::string, bool>{{"ok", true}});
}

void handleTest(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r,
                const std::string& device) {
  TestRequest req;
  if (!Decode(w, r, req)) return;
  if (!c.mihomo) return HttpError(w, 503, kNoMihomo);
  // Derived from the request's context, so the test ends at whichever comes first: the end of the
  // request or 100 seconds.
  auto limited = WithTimeout(r.ctx, kTestLimit);
  auto res = c.mihomo->TestGroup(limited.ctx, req.group);
  // Runs on success and failure alike, as nothing returns between the two calls; keep it ahead of
  // the returns below.
  limited.cancel();
  Logf("[控制] {} 对 {} 发起测速 — {}", device, Quote(req.group),
       res ? std::string("成功") : "失败: " + res.error().Text());
  if (!res) return HttpError(w, 502, res.error().Text());
  // Sends the test's own result instead of the ok object.
  WriteJSON(w, *res);
}

}  // namespace

// The lambdas keep a reference to c, which must therefore outlive the router's use of them.
void RegisterMihomo(httpd::Router& router, const ControlRoutes& c) {
  router.Handle("GET", "/api/ctl/mihomo/group",
                ControlGuard(c, [&c](httpd::ResponseWriter& w, httpd::Request& r, const std::string&) {
                  handleGroup(c, w, r);
                }));
  router.Handle("POST", "/api/ctl/mihomo/select",
                ControlGuard(c, [&c](httpd::ResponseWriter& w, httpd::Request& r, const std::string& d) {
                  handleSelect(c, w, r, d);
                }));
  router.Handle("POST", "/api/ctl/mihomo/mode",
                ControlGuard(c, [&c](httpd::ResponseWriter& w, httpd::Request& r, const std::string& d) {
                  handleMode(c, w, r, d);
                }));
  router.Handle("POST", "/api/ctl/mihomo/test",
                ControlGuard(c, [&c](httpd::ResponseWriter& w, httpd::Request& r, const std::string& d) {
                  handleTest(c, w, r, d);
                }));
}

}  // namespace tarvik::core
