#include "collect/mihomo.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/escape.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tarvik::collect {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRequestLimit = 4s;
constexpr Duration kDelayTestLimit = 90s;
constexpr Duration kPollEvery = 5s;
constexpr Duration kTrafficRetry = 3s;
// How much of a refusal's body goes into the error text.
constexpr size_t kRefusalBodyLimit = 512;
constexpr std::string_view kDelayTestTimeoutMs = "5000";

// Reply of GET /configs.
struct configsReply {
  std::string mode;
};
constexpr auto JsonFields(const configsReply*) { return std::tuple{json::F("mode", &configsReply::mode)}; }

struct historyEntry {
  int64_t delay = 0;
};
constexpr auto JsonFields(const historyEntry*) { return std::tuple{json::F("delay", &historyEntry::delay)}; }

// One entry of GET /proxies: a group (with now and all) or a single proxy.
struct proxyEntry {
  std::string type;
  std::string now;
  std::vector<std::string> all;
  std::vector<historyEntry> history;
};
constexpr auto JsonFields(const proxyEntry*) {
  return std::tuple{json::F("type", &proxyEntry::type), json::F("now", &proxyEntry::now),
                    json::F("all", &proxyEntry::all), json::F("history", &proxyEntry::history)};
}

struct proxiesReply {
  std::map<std::string, proxyEntry> proxies;
};
constexpr auto JsonFields(const proxiesReply*) { return std::tuple{json::F("proxies", &proxiesReply::proxies)}; }

// A connection of GET /connections; only the number of them is used, so only its id is declared.
struct connectionEntry {
  std::string id;
};
constexpr auto JsonFields(const connectionEntry*) { return std::tuple{json::F("id", &connectionEntry::id)}; }

struct connectionsReply {
  std::vector<connectionEntry> connections;
  uint64_t uploadTotal = 0;
  uint64_t downloadTotal = 0;
};
constexpr auto JsonFields(const connectionsReply*) {
  return std::tuple{json::F("connections", &connectionsReply::connections),
                    json::F("uploadTotal", &connectionsReply::uploadTotal),
                    json::F("downloadTotal", &connectionsReply::downloadTotal)};
}

// One line of the GET /traffic stream, in bytes per second.
struct trafficLine {
  double up = 0;
  double down = 0;
};
constexpr auto JsonFields(const trafficLine*) {
  return std::tuple{json::F("up", &trafficLine::up), json::F("down", &trafficLine::down)};
}

httpc::ClientOptions limited(Duration limit) {
  httpc::ClientOptions o;
  o.timeout = limit;
  return o;
}

bool isSummaryGroupType(std::string_view type) {
  return type == "Selector" || type == "URLTest" || type == "Fallback" || type == "LoadBalance";
}

// "mihomo 返回 401 Unauthorized: {"message":"Unauthorized"}": a refusal with the start of its body.
Error refusal(const httpc::Response& resp) {
  std::string_view body = resp.body;
  if (body.size() > kRefusalBodyLimit) body = body.substr(0, kRefusalBodyLimit);
  return Error(fmt::format("mihomo 返回 {}: {}", httpc::StatusText(resp.status, resp.reason), TrimSpace(body)));
}

}  // namespace

MihomoConfig parseMihomoConfig(const std::string& path) {
  MihomoConfig cfg;
  std::ifstream in(path, std::ios::binary);
  if (!in) return cfg;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = line;
    size_t colon = l.find(':');
    // Nested keys are indented; only top-level keys count.
    if (colon == std::string_view::npos || l.starts_with(' ') || l.starts_with('#')) continue;
    std::string_view key = TrimSpace(l.substr(0, colon));
    std::string_view value = TrimSpace(TrimChars(TrimSpace(l.substr(colon + 1)), "\"'"));
    if (key == "secret") {
      cfg.secret = std::string(value);
    } else if (key == "external-controller") {
      // The controller is always reached over loopback, whatever address it listens on; the port is
      // after the last ":" so that bracketed IPv6 listen addresses ("[::]:9090") work too.
      size_t last = value.rfind(':');
      if (last != std::string_view::npos) cfg.api = "http://127.0.0.1:" + std::string(value.substr(last + 1));
    }
  }
  return cfg;
}

void sortGroups(std::vector<ProxyGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const ProxyGroup& a, const ProxyGroup& b) {
    bool aSel = a.Type == "Selector", bSel = b.Type == "Selector";
    if (aSel != bSel) return aSel;
    return a.Name < b.Name;  // char_traits<char> compares as unsigned bytes
  });
}

std::shared_ptr<Mihomo> NewMihomo(const std::string& configPath, const std::string& api,
                                  const std::string& secret, MihomoSettings settings) {
  std::string useAPI = api, useSecret = secret;
  if (useAPI.empty() || useSecret.empty()) {
    MihomoConfig cfg = parseMihomoConfig(configPath);
    if (useAPI.empty()) useAPI = cfg.api;
    if (useSecret.empty()) useSecret = cfg.secret;
  }
  if (useAPI.empty()) return nullptr;
  return std::shared_ptr<Mihomo>(new Mihomo(std::move(useAPI), std::move(useSecret), std::move(settings)));
}

Mihomo::Mihomo(std::string api, std::string secret, MihomoSettings settings)
    : api_(std::move(api)),
      secret_(std::move(secret)),
      settings_(std::move(settings)),
      client_(limited(kRequestLimit)),
      streamClient_(httpc::ClientOptions{}),
      testClient_(limited(kDelayTestLimit)),
      refreshStop_(WithCancel(Context::Background())) {}

Mihomo::~Mihomo() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(runMu_);
    for (auto& stop : stops_) stop();
    threads.swap(threads_);
  }
  refreshStop_.cancel();
  {
    std::lock_guard lk(refreshMu_);
    if (refresher_.joinable()) threads.push_back(std::move(refresher_));
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::pair<MihomoInfo, bool> Mihomo::Snapshot() const {
  std::shared_lock lk(mu_);
  return {snap_, ok_};
}

void Mihomo::Run(const Context& ctx) {
  // A child context lets the destructor stop the threads even when `ctx` lives on.
  auto run = WithCancel(ctx);
  std::lock_guard lk(runMu_);
  stops_.push_back(run.cancel);
  try {
    threads_.emplace_back([this, c = run.ctx] { pollLoop(c); });
    threads_.emplace_back([this, c = run.ctx] { trafficLoop(c); });
  } catch (const std::system_error&) {
    // Without threads there is no summary: it stays not ok, and the rest of the agent runs on.
    run.cancel();
  }
}

httpc::Request Mihomo::request(const std::string& method, const std::string& path) const {
  httpc::Request req;
  req.method = method;
  req.url = api_ + path;
  if (!secret_.empty()) req.headers.emplace_back("Authorization", "Bearer " + secret_);
  return req;
}

Result<httpc::Response> Mihomo::get(const Context& ctx, const std::string& path) {
  return client_.Do(ctx, request("GET", path));
}

Result<void> Mihomo::doRequest(const Context& ctx, const std::string& method, const std::string& path,
                               std::string body) {
  httpc::Request req = request(method, path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.bodyLimit = kRefusalBodyLimit;  // only a refusal's body is ever read
  auto resp = client_.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return refusal(*resp);
  requestRefresh();
  return Ok();
}

// Refreshes the summary now rather than at the next tick, so the change shows at once. The poll must not
// end with the caller's request, only with this object. Polls never overlap: a change that comes in while
// one runs is covered by a single further poll, so a burst of changes costs two polls.
void Mihomo::requestRefresh() {
  std::lock_guard lk(refreshMu_);
  if (refreshStop_.ctx.Done()) return;
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  // A previous refresher is done with its polls; joining it takes no longer than its return.
  if (refresher_.joinable()) refresher_.join();
  refreshing_ = true;
  refreshAgain_ = false;
  try {
    refresher_ = std::thread([this] { refreshLoop(); });
  } catch (const std::system_error&) {
    // No thread to spare: the change stands, and the next tick shows it.
    refreshing_ = false;
  }
}

void Mihomo::refreshLoop() {
  std::unique_lock lk(refreshMu_);
  do {
    refreshAgain_ = false;
    lk.unlock();
    poll(refreshStop_.ctx);
    lk.lock();
  } while (refreshAgain_ && !refreshStop_.ctx.Done());
  refreshing_ = false;
}

void Mihomo::pollLoop(const Context& ctx) {
  poll(ctx);
  auto next = Clock::now() + kPollEvery;
  for (;;) {
    if (!ctx.Sleep(next - Clock::now())) return;
    poll(ctx);
    // Like a ticker that keeps one missed tick: after a slow poll the next one follows at once.
    next += kPollEvery;
    if (auto now = Clock::now(); next < now) next = now;
  }
}

void Mihomo::poll(const Context& ctx) {
  auto mode = fetchMode(ctx);
  auto groups = fetchGroups(ctx);
  auto conns = fetchConnections(ctx);
  if (ctx.Done()) return;  // cut short by shutdown: says nothing about the controller
  std::unique_lock lk(mu_);
  if (mode) snap_.Mode = std::move(*mode);
  if (groups) snap_.Groups = std::move(*groups);
  if (conns) snap_.Connections = *conns;
  ok_ = mode.has_value() || groups.has_value() || conns.has_value();
}

// A refusal (status 400 or above) is a failed fetch: a wrong secret must not pass for a live proxy
// without mode and groups.
Result<std::string> Mihomo::fetchMode(const Context& ctx) {
  auto resp = get(ctx, "/configs");
  if (!resp) return resp.error();
  if (resp->status >= 400) return refusal(*resp);
  configsReply reply;
  if (auto res = json::UnmarshalFirst(resp->body, reply); !res) return res.error();
  return std::move(reply.mode);
}

Result<std::vector<ProxyGroup>> Mihomo::fetchGroups(const Context& ctx) {
  auto resp = get(ctx, "/proxies");
  if (!resp) return resp.error();
  if (resp->status >= 400) return refusal(*resp);
  proxiesReply reply;
  if (auto res = json::UnmarshalFirst(resp->body, reply); !res) return res.error();
  std::vector<ProxyGroup> groups;
  for (const auto& [name, p] : reply.proxies) {
    if (name == "GLOBAL" || !isSummaryGroupType(p.type)) continue;
    groups.push_back(ProxyGroup{name, p.type, p.now, int64_t(p.all.size())});
  }
  sortGroups(groups);
  return groups;
}

Result<int64_t> Mihomo::fetchConnections(const Context& ctx) {
  auto resp = get(ctx, "/connections");
  if (!resp) return resp.error();
  if (resp->status >= 400) return refusal(*resp);
  connectionsReply reply;
  if (auto res = json::UnmarshalFirst(resp->body, reply); !res) return res.error();
  {
    std::unique_lock lk(mu_);
    snap_.UpTotal = reply.uploadTotal;
    snap_.DownTotal = reply.downloadTotal;
  }
  return int64_t(reply.connections.size());
}

void Mihomo::trafficLoop(const Context& ctx) {
  while (!ctx.Done()) {
    streamTraffic(ctx);
    if (!ctx.Sleep(kTrafficRetry)) return;
  }
}

void Mihomo::streamTraffic(const Context& ctx) {
  // A refused stream (wrong secret) ends here and is retried; its error body is not traffic.
  auto onHead = [](const httpc::Response& head) { return head.status < 400; };
  auto onLine = [this](std::string_view line) {
    trafficLine t;
    if (json::Unmarshal(line, t)) {
      std::unique_lock lk(mu_);
      snap_.UpBps = t.up;
      snap_.DownBps = t.down;
    }
    return true;
  };
  (void)streamClient_.Stream(ctx, request("GET", "/traffic"), onHead, onLine);
}

Result<GroupDetail> Mihomo::Group(const Context& ctx, const std::string& name) {
  auto resp = get(ctx, "/proxies");
  if (!resp) return resp.error();
  // A refusal is reported as such rather than as a missing group.
  if (resp->status >= 400) return refusal(*resp);
  proxiesReply reply;
  if (auto res = json::UnmarshalFirst(resp->body, reply); !res) return res.error();
  auto it = reply.proxies.find(name);
  if (it == reply.proxies.end()) return Error(fmt::format("没有这个组: {}", name));
  GroupDetail detail{name, it->second.type, it->second.now, {}};
  for (const auto& member : it->second.all) {
    NodeInfo node{member, "", 0};
    if (auto m = reply.proxies.find(member); m != reply.proxies.end()) {
      node.Type = m->second.type;
      if (!m->second.history.empty()) node.Delay = m->second.history.back().delay;
    }
    detail.Nodes.push_back(std::move(node));
  }
  return detail;
}

Result<void> Mihomo::Select(const Context& ctx, const std::string& group, const std::string& node) {
  auto body = json::Marshal(std::map<std::string, std::string>{{"name", node}});
  if (!body) return body.error();
  return doRequest(ctx, "PUT", "/proxies/" + PathEscape(group), std::move(*body));
}

Result<void> Mihomo::SetMode(const Context& ctx, const std::string& mode) {
  if (mode != "rule" && mode != "global" && mode != "direct") {
    return Error(fmt::format("不支持的模式: {}", mode));
  }
  auto body = json::Marshal(std::map<std::string, std::string>{{"mode", mode}});
  if (!body) return body.error();
  return doRequest(ctx, "PATCH", "/configs", std::move(*body));
}

Result<std::map<std::string, int64_t>> Mihomo::TestGroup(const Context& ctx, const std::string& group) {
  std::string query = FormEncode({{"timeout", std::string(kDelayTestTimeoutMs)}, {"url", settings_.delayTestURL}});
  std::string path = "/group/" + PathEscape(group) + "/delay?" + query;
  auto resp = testClient_.Do(ctx, request("GET", path));
  if (!resp) return resp.error();
  if (resp->status >= 400) return Error("mihomo 返回 " + httpc::StatusText(resp->status, resp->reason));
  std::map<std::string, int64_t> delays;
  if (auto res = json::UnmarshalFirst(resp->body, delays); !res) return res.error();
  return delays;
}

}  // namespace tarvik::collect
