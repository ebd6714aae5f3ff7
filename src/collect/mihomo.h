// Mihomo controller client: keeps a summary of the local Mihomo proxy (mode, groups, connections, traffic)
// fresh in the background for the metrics record, and performs the group, switch, mode and delay-test
// requests of the proxy control routes. Thread-safe: the summary is guarded by a reader/writer lock that is
// held only for stores and copies, never across a request. Every thread it starts belongs to it: the
// background threads end with Run's context or in the destructor, and the refresh after a change (one at
// a time) is cancelled and joined by the destructor. Requires: not destroyed by one of its own threads,
// which hold no reference to it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "collect/metrics.h"
#include "httpc/client.h"

namespace tarvik::collect {

struct NodeInfo {
  std::string Name;
  std::string Type;
  int64_t Delay = 0;
};
constexpr auto JsonFields(const NodeInfo*) {
  using namespace json;
  return std::tuple{F("name", &NodeInfo::Name), F("type", &NodeInfo::Type), F("delay", &NodeInfo::Delay)};
}

struct GroupDetail {
  std::string Name;
  std::string Type;
  std::string Now;
  std::vector<NodeInfo> Nodes;
};
constexpr auto JsonFields(const GroupDetail*) {
  using namespace json;
  return std::tuple{F("name", &GroupDetail::Name), F("type", &GroupDetail::Type), F("now", &GroupDetail::Now),
                    F("nodes", &GroupDetail::Nodes)};
}

// Settings of the client that are not on the command line.
struct MihomoSettings {
  // Passed to the controller for delay tests: a public connectivity check that answers 204.
  std::string delayTestURL = "https://www.gstatic.com/generate_204";
};

// What a Mihomo configuration file says about the controller.
struct MihomoConfig {
  std::string api;     // "http://127.0.0.1:<port>", or empty
  std::string secret;  // may be empty
};

// Reads the top-level "external-controller" and "secret" lines of a Mihomo YAML configuration as plain
// text (no YAML parser): indented and "#" lines are skipped, values are trimmed of white space and quotes,
// later lines win. The controller address always becomes 127.0.0.1 with the port after the last ":" of
// the value, so ":9090", "0.0.0.0:9090", "127.0.0.1:9090" and "[::]:9090" all give
// "http://127.0.0.1:9090". A file that cannot be opened gives empty values.
MihomoConfig parseMihomoConfig(const std::string& path);

// Orders groups stably: every "Selector" group before the others, each class by name in ascending byte order.
void sortGroups(std::vector<ProxyGroup>& groups);

class Mihomo {
 public:
  ~Mihomo();
  Mihomo(const Mihomo&) = delete;
  Mihomo& operator=(const Mihomo&) = delete;

  // The summary and whether the latest poll had at least one successful fetch. A fetch that the controller
  // refuses (status 400 or above, such as a wrong secret) counts as failed and keeps the old value.
  std::pair<MihomoInfo, bool> Snapshot() const;
  // Starts the poll loop (every 5 s) and the traffic stream (reconnecting 3 s after it ends) as background
  // threads that end with `ctx`, or at the latest when this object is destroyed, which waits for them.
  void Run(const Context& ctx);
  // The group `name` (any type, "GLOBAL" included) with its members, their types and last delays. Errors:
  // the HTTP client's error; "mihomo 返回 <status>: <body>" when the controller refuses; the decoding
  // error of a bad body; "没有这个组: <name>".
  Result<GroupDetail> Group(const Context& ctx, const std::string& name);
  // Switches `group` to member `node`. Errors: the HTTP client's error, or "mihomo 返回 <status>: <body>".
  // On success a background poll refreshes the summary at once; changes made while it runs are covered
  // by one more poll after it, however many they are.
  Result<void> Select(const Context& ctx, const std::string& group, const std::string& node);
  // Sets the proxy mode: exactly "rule", "global" or "direct", else "不支持的模式: <mode>" and nothing is
  // sent. Other errors as for Select.
  Result<void> SetMode(const Context& ctx, const std::string& mode);
  // Runs the controller's delay test over `group` (90 s limit): member name to delay in milliseconds.
  // Errors: the HTTP client's error, "mihomo 返回 <status>" when refused, or the decoding error.
  Result<std::map<std::string, int64_t>> TestGroup(const Context& ctx, const std::string& group);

 private:
  friend std::shared_ptr<Mihomo> NewMihomo(const std::string&, const std::string&, const std::string&,
                                           MihomoSettings);
  friend struct MihomoTestPeer;

  Mihomo(std::string api, std::string secret, MihomoSettings settings);

  httpc::Request request(const std::string& method, const std::string& path) const;
  Result<httpc::Response> get(const Context& ctx, const std::string& path);
  Result<void> doRequest(const Context& ctx, const std::string& method, const std::string& path,
                         std::string body);
  // Starts the refresh after a change, or asks the running one for one more poll.
  void requestRefresh();
  void refreshLoop();
  void pollLoop(const Context& ctx);
  void poll(const Context& ctx);
  Result<std::string> fetchMode(const Context& ctx);
  Result<std::vector<ProxyGroup>> fetchGroups(const Context& ctx);
  Result<int64_t> fetchConnections(const Context& ctx);
  void trafficLoop(const Context& ctx);
  void streamTraffic(const Context& ctx);

  const std::string api_;     // base URL; request paths are appended unchanged
  const std::string secret_;  // empty: no Authorization header
  const MihomoSettings settings_;
  const httpc::Client client_;        // 4 s per request: summary fetches and changes
  const httpc::Client streamClient_;  // no limit: the open-ended traffic stream
  const httpc::Client testClient_;    // 90 s: delay tests

  mutable std::shared_mutex mu_;  // guards snap_ and ok_; held only for stores and copies
  MihomoInfo snap_;
  bool ok_ = false;

  std::mutex runMu_;  // guards the two below
  std::vector<CancelFunc> stops_;
  std::vector<std::thread> threads_;

  const CancelableContext refreshStop_;  // the refresh's context, ended by the destructor
  std::mutex refreshMu_;                 // guards the three below; never held across a request
  std::thread refresher_;                // the refresh thread, running or finished but not yet joined
  bool refreshing_ = false;              // refresher_ is still polling
  bool refreshAgain_ = false;            // a change came in during the current poll
};

// Builds a client from the configuration file and the overrides; null when no controller address is known.
std::shared_ptr<Mihomo> NewMihomo(const std::string& configPath, const std::string& api,
                                  const std::string& secret, MihomoSettings settings = {});

}  // namespace tarvik::collect
