// The icon route: GET /api/ctl/icon?name=<icon name or absolute path>&size=<pixels> answers with the icon as
// a square PNG from the icon cache. Sizes outside 1..512 (or none, or not a number) mean 128. Every failure
// of the cache is one 404 reply whose text says nothing about the cause.
#include "base/escape.h"
#include "base/numbers.h"
#include "core/routes.h"
#include "desktop/icon_cache.h"

namespace tarvik::core {
namespace {

constexpr int64_t kDefaultIconSize = 128;
constexpr int64_t kMaxRouteIconSize = 512;

void handleIcon(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!c.icons) return HttpError(w, 503, "图标缓存没初始化");
  std::string name = QueryValue(r.rawQuery, "name");
  if (name.empty()) return HttpError(w, 400, "缺 name");
  int64_t size = ParseInt(QueryValue(r.rawQuery, "size")).value_or(0);
  if (size < 1 || size > kMaxRouteIconSize) size = kDefaultIconSize;
  auto png = c.icons->PNG(name, size);
  if (!png) return HttpError(w, 404, "没有这个图标");
  w.Header().Set("Content-Type", "image/png");
  w.Header().Set("Cache-Control", "private, max-age=86400");
  w.WriteHeader(200);
  w.Write(*png);
}

}  // namespace

void RegisterIcon(httpd::Router& router, const ControlRoutes& c) {
  router.Handle("GET", "/api/ctl/icon",
                ControlGuard(c, [&c](httpd::ResponseWriter& w, httpd::Request& r, const std::string&) {
                  handleIcon(c, w, r);
                }));
}

}  // namespace tarvik::core
