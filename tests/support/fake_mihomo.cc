/*
 * Imitates Mihomo's HTTP control interface for tests, on top of a StubServer whose requests all go
 * to handle(). That method records the request, applies the configured latency, checks the secret,
 * applies any refusal, and only then picks an endpoint by path and method. Tests change the state
 * through the setters while the server runs, so both sides take mu_ around it. PATCH and PUT
 * requests change the same state, which later GET replies and the accessors Mode() and Now() show.
 */
#include "tests/support/fake_mihomo.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tarvik::testing {
namespace {

namespace bj = boost::json;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment or query value; false on a malformed escape.
bool unescape(std::string_view s, bool plusAsSpace, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // An escape needs two more characters: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65,
      // the letter A.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return true;
}

// Splits at '&' and then at the first '=', so "a=1&b" gives a = "1" and b = "". A piece with a
// malformed escape is dropped without failing the rest, and emplace() keeps the first value of a
// repeated key.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = piece.find('=');
    std::string k, v;
    if (!unescape(piece.substr(0, eq), true, k)) continue;
    if (eq != std::string_view::npos && !unescape(piece.substr(eq + 1), true, v)) continue;
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

std::string message(std::string_view text) { return bj::serialize(bj::object{{"message", text}}); }

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Reads one string member of a JSON object body, as Mihomo's request decoding does.
bool bodyString(const std::string& body, const char* key, std::string& out) {
  // With the error code, malformed JSON is reported through ec instead of an exception, so bad
  // input ends in the caller's 400 reply.
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return false;
  const bj::value* m = v.as_object().if_contains(key);
  if (!m || !m->is_string()) return false;
  out = std::string(m->as_string());
  return true;
}

}  // namespace

// The default set has selectable groups, a URLTest group, a relay and plain proxies. The server is
// created last, because handle() may run as soon as it exists and reads the members set before it.
FakeMihomo::FakeMihomo(std::string secret) : secret_(std::move(secret)) {
  proxies_ = {
      {"GLOBAL", "Selector", "DIRECT", {"DIRECT", "Proxy", "Auto", "HK 01", "JP 01"}, 0},
      {"Proxy", "Selector", "HK 01", {"HK 01", "JP 01", "Auto"}, 0},
      {"Auto", "URLTest", "HK 01", {"HK 01", "JP 01"}, 0},
      {"Chain", "Relay", "", {"HK 01", "JP 01"}, 0},
      {"DIRECT", "Direct", "", {}, 0},
      {"HK 01", "Shadowsocks", "", {}, 120},
      {"JP 01", "Vmess", "", {}, 0},
  };
  server_ = std::make_unique<StubServer>([this](const StubRequest& req, StubConn& conn) { handle(req, conn); });
}

// Stopping the server first keeps handle() from running on members that are being destroyed.
FakeMihomo::~FakeMihomo() { server_->Stop(); }

void FakeMihomo::SetProxies(std::vector<FakeProxy> proxies) {
  std::lock_guard lk(mu_);
  proxies_ = std::move(proxies);
}

void FakeMihomo::SetMode(std::string mode) {
  std::lock_guard lk(mu_);
  mode_ = std::move(mode);
}

std::string FakeMihomo::Mode() const {
  std::lock_guard lk(mu_);
  return mode_;
}

std::string FakeMihomo::Now(const std::string& group) const {
  std::lock_guard lk(mu_);
  for (const auto& p : proxies_) {
    if (p.name == group) return p.now;
  }
  return {};
}

void FakeMihomo::SetConnections(int count, uint64_t uploadTotal, uint64_t downloadTotal) {
  std::lock_guard lk(mu_);
  connections_ = count;
  uploadTotal_ = uploadTotal;
  downloadTotal_ = downloadTotal;
}

void FakeMihomo::SetTraffic(int64_t up, int64_t down) {
  std::lock_guard lk(mu_);
  up_ = up;
  down_ = down;
}

void FakeMihomo::SetLatency(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  latency_ = d;
}

// Status 0 lifts the refusal for exactly this prefix; another status replaces the one already set
// for it.
void FakeMihomo::Refuse(int status, const std::string& pathPrefix) {
  std::lock_guard lk(mu_);
  if (status == 0) {
    refusals_.erase(pathPrefix);
  } else {
    refusals_[pathPrefix] = status;
  }
}

std::vector<StubRequest> FakeMihomo::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// The match is by prefix, so "/proxies" also counts "/proxies/Proxy". Requests that were refused
// or failed the secret check count too.
int FakeMihomo::Count(std::string_view method, std::string_view pathPrefix) const {
  std::lock_guard lk(mu_);
  return int(std::count_if(requests_.begin(), requests_.end(), [&](const StubRequest& r) {
    return r.method == method && r.Path().starts_with(pathPrefix);
  }));
}

void FakeMihomo::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeMihomo::handle(const StubRequest& req, StubConn& conn) {
  std::chrono::milliseconds latency;
  int refusal = 0;
  std::string path = req.Path();
  {
    std::lock_guard lk(mu_);
    // Recording comes before the delay and the checks, so a test can see a request that is still
    // waiting for its reply.
    requests_.push_back(req);
    latency = latency_;
    for (const auto& [prefix, status] : refusals_) {
      // The loop does not stop at a match: when several prefixes fit, the last one visited decides
      // the status.
      if (path.starts_with(prefix)) refusal = status;
    }
  }
  // The wait runs without mu_, so a slow reply blocks neither the setters nor other requests. When
  // Sleep() returns false, the request ends without a reply.
  if (latency.count() > 0 && !conn.Sleep(latency)) return;

  const char* kJSON = "application/json; charset=utf-8";
  auto reply = [&](int status, const std::string& body) {
    conn.Reply(status, reasonFor(status), body.empty() ? "" : kJSON, body);
  };
  // This check precedes the refusal, so a request with the wrong secret gets 401 even where a
  // refusal is set. An empty secret_ turns the check off.
  if (!secret_.empty() && req.Header("Authorization") != "Bearer " + secret_) {
    reply(401, message("Unauthorized"));
    return;
  }
  if (refusal != 0) {
    reply(refusal, message("refused by test"));
    return;
  }

  if (path == "/configs" && req.method == "GET") {
    std::lock_guard lk(mu_);
    bj::object o{{"port", 7890}, {"socks-port", 7891}, {"allow-lan", false}, {"mode", mode_},
                 {"log-level", "info"}};
    reply(200, bj::serialize(o));
    return;
  }
  if (path == "/configs" && req.method == "PATCH") {
    std::string mode;
    if (!bodyString(req.body, "mode", mode)) {
      reply(400, message("Body invalid"));
      return;
    }
    // The mode is compared and stored in lower case: "Global" is accepted and later reported as
    // "global".
    std::transform(mode.begin(), mode.end(), mode.begin(), [](char c) { return char(std::tolower(c)); });
    if (mode != "rule" && mode != "global" && mode != "direct") {
      reply(400, message("Body invalid"));
      return;
    }
    // SetMode() takes mu_ itself, so this branch must not hold the lock around the call.
    SetMode(mode);
    reply(204, "");
    return;
  }
  if (path == "/proxies" && req.method == "GET") {
    std::lock_guard lk(mu_);
    bj::object proxies;
    for (const auto& p : proxies_) {
      bj::object e{{"name", p.name}, {"type", p.type}, {"udp", true}};
      bj::array history;
      // A delay of 0 leaves the history empty. In the default set "HK 01" reports one entry of 120
      // and "JP 01" none.
      if (p.delay > 0) history.push_back(bj::object{{"time", "2024-05-01T10:00:00.000Z"}, {"delay", p.delay}});
      e["history"] = std::move(history);
      // Only entries with members get "now" and "all", so a client can tell groups from plain
      // proxies by these fields.
      if (!p.all.empty()) {
        e["now"] = p.now;
        bj::array all;
        for (const auto& m : p.all) all.push_back(bj::string(m));
        e["all"] = std::move(all);
      }
      proxies[p.name] = std::move(e);
    }
    reply(200, bj::serialize(bj::object{{"proxies", std::move(proxies)}}));
    return;
  }
  if (path.starts_with("/proxies/") && req.method == "PUT") {
    std::string group;
    // The prefix "/proxies/" has 9 characters, so "/proxies/HK%2001" yields "HK 01". A '+' stays
    // as it is, because it means a space only in a query.
    if (!unescape(std::string_view(path).substr(9), false, group)) {
      reply(400, message("Body invalid"));
      return;
    }
    std::string name;
    // The body's result is kept until the group has been looked up, so an unknown group gets 404
    // even when the body is malformed too.
    bool bodyOK = bodyString(req.body, "name", name);
    std::lock_guard lk(mu_);
    auto it = std::find_if(proxies_.begin(), proxies_.end(), [&](const FakeProxy& p) { return p.name == group; });
    if (it == proxies_.end()) {
      reply(404, message("Resource not found"));
    } else if (!bodyOK) {
      reply(400, message("Body invalid"));
    } else if (it->type != "Selector") {
      reply(400, message("Must be a Selector"));
    } else if (std::find(it->all.begin(), it->all.end(), name) == it->all.end()) {
      reply(400, message("Selector update error: proxy not exist"));
    } else {
      // mu_ has been held since the lookup, which keeps the iterator valid against a SetProxies()
      // call from a test.
      it->now = name;
      reply(204, "");
    }
    return;
  }
  if (path == "/connections" && req.method == "GET") {
    std::lock_guard lk(mu_);
    bj::array conns;
    for (int i = 0; i < connections_; i++) {
      conns.push_back(bj::object{{"id", "c" + std::to_string(i)}, {"upload", 10}, {"download", 20},
                                 {"chains", bj::array{"DIRECT"}}, {"rule", "Match"}});
    }
    bj::object o{{"downloadTotal", downloadTotal_}, {"uploadTotal", uploadTotal_},
                 {"connections", std::move(conns)}, {"memory", 12345678}};
    reply(200, bj::serialize(o));
    return;
  }
  if (path == "/traffic" && req.method == "GET") {
    streamTraffic(conn);
    return;
  }
  if (path.starts_with("/group/") && path.ends_with("/delay") && req.method == "GET") {
    std::string group;
    // Cuts the 7 characters of "/group/" and the 6 of "/delay": "/group/Auto/delay" has 17, which
    // leaves 17 - 7 - 6 = 4, "Auto".
    if (!unescape(std::string_view(path).substr(7, path.size() - 7 - 6), false, group)) {
      reply(400, message("Body invalid"));
      return;
    }
    auto q = parseQuery(req.Query());
    char* end = nullptr;
    // The reference outlives the q["url"] lookup below, since inserting into a std::map does not
    // move its elements.
    const std::string& timeout = q["timeout"];
    long ms = std::strtol(timeout.c_str(), &end, 10);
    // strtol() must stop at the end of the text, so "5s" is rejected. The timeout is only checked;
    // the reply does not wait for it.
    if (q["url"].empty() || timeout.empty() || *end != '\0' || ms <= 0) {
      reply(400, message("Body invalid"));
      return;
    }
    std::lock_guard lk(mu_);
    auto it = std::find_if(proxies_.begin(), proxies_.end(), [&](const FakeProxy& p) { return p.name == group; });
    // A plain proxy has no members and is answered like an unknown name.
    if (it == proxies_.end() || it->all.empty()) {
      reply(404, message("Resource not found"));
      return;
    }
    // Members whose test fails are left out of the reply, as Mihomo does.
    bj::object delays;
    // For the default group "Proxy" this gives {"HK 01":120}: "JP 01" and "Auto" have a delay of
    // 0.
    for (const auto& m : it->all) {
      for (const auto& p : proxies_) {
        if (p.name == m && p.delay > 0) delays[m] = p.delay;
      }
    }
    reply(200, bj::serialize(delays));
    return;
  }
  // Reached by known paths with another method as well, such as GET on "/proxies/Auto". This reply
  // is plain text, unlike the JSON errors above.
  conn.Reply(404, "Not Found", "text/plain; charset=utf-8", "404 page not found\n");
}

// One JSON line at once and then every 100 ms, until the client goes away or the server stops.
void FakeMihomo::streamTraffic(StubConn& conn) {
  if (!conn.StartChunked(200, "OK", "application/json")) return;
  for (;;) {
    std::string line;
    {
      // The lock is held just to build the line, not while sending or sleeping, so SetTraffic()
      // can change the figures mid-stream and the next line shows them.
      std::lock_guard lk(mu_);
      line = bj::serialize(bj::object{{"up", up_}, {"down", down_}}) + "\n";
    }
    if (!conn.Chunk(line)) return;
    if (!conn.Sleep(std::chrono::milliseconds(100))) return;
  }
}

}  // namespace tarvik::testing
