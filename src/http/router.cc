/*
 * Stores handlers in nested maps, path then method, and picks one per request by exact lookup;
 * misses end in a 404 or 405 reply.
 */
#include "http/router.h"

#include <set>

namespace tarvik::httpd {

// --- Router ---------------------------------------------------------------------------------------

void Router::Handle(std::string method, std::string path, Handler h) {
  routes_[std::move(path)][std::move(method)] = std::move(h);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  auto route = routes_.find(r.path);
  if (route == routes_.end()) {
    NotFound(w);
    return;
  }
  const auto& methods = route->second;
  auto m = methods.find(r.method);
  // A registered HEAD handler wins. r.method stays "HEAD", so the GET handler can tell.
  if (m == methods.end() && r.method == "HEAD") m = methods.find("GET");
  if (m != methods.end()) {
    m->second(w, r);
    return;
  }
  // The set sorts the names and merges the repeat when GET and HEAD are both registered.
  std::set<std::string> allowed;
  for (const auto& [method, h] : methods) {
    allowed.insert(method);
    if (method == "GET") allowed.insert("HEAD");
  }
  std::string allow;
  for (const auto& a : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += a;
  }
  w.Header().Set("Allow", allow);
  WriteError(w, 405, "Method Not Allowed");
}

}  // namespace tarvik::httpd
