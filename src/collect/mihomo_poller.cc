#include "collect/mihomo_poller.h"

#include <algorithm>
#include <system_error>

namespace tarvik::collect {
namespace {

using namespace std::chrono_literals;

constexpr Duration kPollEvery = 5s;
constexpr Duration kTrafficRetry = 3s;

// Reply of GET /configs.
struct configsReply {
  std::string mode;
};
constexpr auto JsonFields(const configsReply*) { return std::tuple{json::F("mode", &configsReply::mode)}; }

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

bool isSummaryGroupType(std::string_view type) {
  return type == "Selector" || type == "URLTest" || type == "Fallback" || type == "LoadBalance";
}

}  // namespace

void SortGroups(std::vector<ProxyGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const ProxyGroup& a, const ProxyGroup& b) {
    bool aSel = a.type == "Selector", bSel = b.type == "Selector";
    if (aSel != bSel) return aSel;
    return a.name < b.name;  // char_traits<char> compares as unsigned bytes
  });
}

MihomoPoller::MihomoPoller(const MihomoEndpoint& endpoint)
    : endpoint_(endpoint),
      streamClient_(httpc::ClientOptions{}),
      refreshStop_(WithCancel(Context::Background())) {}

MihomoPoller::~MihomoPoller() {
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

std::pair<MihomoInfo, bool> MihomoPoller::Snapshot() const {
  std::shared_lock lk(mu_);
  return {snap_, ok_};
}

void MihomoPoller::Run(const Context& ctx) {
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

// The poll must not end with the caller's request, only with this object. Polls never overlap: a change
// that comes in while one runs is covered by a single further poll, so a burst of changes costs two polls.
void MihomoPoller::RequestRefresh() {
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

void MihomoPoller::refreshLoop() {
  std::unique_lock lk(refreshMu_);
  do {
    refreshAgain_ = false;
    lk.unlock();
    poll(refreshStop_.ctx);
    lk.lock();
  } while (refreshAgain_ && !refreshStop_.ctx.Done());
  refreshing_ = false;
}

void MihomoPoller::pollLoop(const Context& ctx) {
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

void MihomoPoller::poll(const Context& ctx) {
  auto mode = fetchMode(ctx);
  auto groups = fetchGroups(ctx);
  auto conns = fetchConnections(ctx);
  if (ctx.Done()) return;  // cut short by shutdown: says nothing about the controller
  std::unique_lock lk(mu_);
  if (mode) snap_.mode = std::move(*mode);
  if (groups) snap_.groups = std::move(*groups);
  if (conns) snap_.connections = *conns;
  ok_ = mode.has_value() || groups.has_value() || conns.has_value();
}

// A refusal (status 400 or above) is a failed fetch: a wrong secret must not pass for a live proxy
// without mode and groups.
Result<std::string> MihomoPoller::fetchMode(const Context& ctx) {
  auto resp = endpoint_.Get(ctx, "/configs");
  if (!resp) return resp.error();
  if (resp->status >= 400) return MihomoRefusal(*resp);
  configsReply reply;
  if (auto res = json::UnmarshalFirst(resp->body, reply); !res) return res.error();
  return std::move(reply.mode);
}

Result<std::vector<ProxyGroup>> MihomoPoller::fetchGroups(const Context& ctx) {
  auto resp = endpoint_.Get(ctx, "/proxies");
  if (!resp) return resp.error();
  if (resp->status >= 400) return MihomoRefusal(*resp);
  MihomoProxiesReply reply;
  if (auto res = json::UnmarshalFirst(resp->body, reply); !res) return res.error();
  std::vector<ProxyGroup> groups;
  for (const auto& [name, p] : reply.proxies) {
    if (name == "GLOBAL" || !isSummaryGroupType(p.type)) continue;
    groups.push_back(ProxyGroup{name, p.type, p.now, int64_t(p.all.size())});
  }
  SortGroups(groups);
  return groups;
}

Result<int64_t> MihomoPoller::fetchConnections(const Context& ctx) {
  auto resp = endpoint_.Get(ctx, "/connections");
  if (!resp) return resp.error();
  if (resp->status >= 400) return MihomoRefusal(*resp);
  connectionsReply reply;
  if (auto res = json::UnmarshalFirst(resp->body, reply); !res) return res.error();
  {
    std::unique_lock lk(mu_);
    snap_.upTotal = reply.uploadTotal;
    snap_.downTotal = reply.downloadTotal;
  }
  return int64_t(reply.connections.size());
}

void MihomoPoller::trafficLoop(const Context& ctx) {
  while (!ctx.Done()) {
    streamTraffic(ctx);
    if (!ctx.Sleep(kTrafficRetry)) return;
  }
}

void MihomoPoller::streamTraffic(const Context& ctx) {
  // A refused stream (wrong secret) ends here and is retried; its error body is not traffic.
  auto onHead = [](const httpc::Response& head) { return head.status < 400; };
  auto onLine = [this](std::string_view line) {
    trafficLine t;
    if (json::Unmarshal(line, t)) {
      std::unique_lock lk(mu_);
      snap_.upBps = t.up;
      snap_.downBps = t.down;
    }
    return true;
  };
  (void)streamClient_.Stream(ctx, endpoint_.NewRequest("GET", "/traffic"), onHead, onLine);
}

}  // namespace tarvik::collect
