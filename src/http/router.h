// Maps method + exact path to a handler. A Router is built before serving and only read afterwards, so
// concurrent requests may share it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "http/message.h"

namespace tarvik::httpd {

// Unknown paths get NotFound; a known path with another method gets
// 405 with "Allow" (the route's methods sorted, joined by ", "); a GET route also answers HEAD.
class Router {
 public:
  // Registers `h` for `method` on `path`; a second registration of the same pair replaces the first.
  void Handle(std::string method, std::string path, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

 private:
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes_;  // path -> method -> handler
};

}  // namespace tarvik::httpd
