// Mihomo controller client: keeps a summary of the local Mihomo proxy (mode, groups, connections, traffic)
// fresh in the background for the metrics record, and performs the group, switch, mode and delay-test
// requests of the proxy control routes. Thread-safe: the summary is guarded by a reader/writer lock that is
// held only for stores and copies, never across a request.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "collect/metrics.h"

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

class Mihomo {
 public:
  // The summary and whether the latest poll had at least one successful fetch.
  std::pair<MihomoInfo, bool> Snapshot() const;
  // Starts the poll loop and the traffic stream as background tasks that end with `ctx`.
  void Run(const Context& ctx);
  Result<GroupDetail> Group(const Context& ctx, const std::string& name);
  Result<void> Select(const Context& ctx, const std::string& group, const std::string& node);
  Result<void> SetMode(const Context& ctx, const std::string& mode);
  Result<std::map<std::string, int64_t>> TestGroup(const Context& ctx, const std::string& group);
  // (Implementation in progress.)
};

// Builds a client from the configuration file and the overrides; null when no controller address is known.
std::shared_ptr<Mihomo> NewMihomo(const std::string& configPath, const std::string& api,
                                  const std::string& secret, MihomoSettings settings = {});

}  // namespace tarvik::collect
