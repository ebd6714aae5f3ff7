// The Mihomo control calls behind the proxy control routes: read a group with its members, switch a
// group's member, set the proxy mode, run a delay test. Each call is one request to the controller; a
// change that succeeds is reported to the `onChange` callback (the summary poller's refresh).
// Thread-safe: no state besides const members. Requires: the endpoint outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "collect/mihomo_request.h"
#include "httpc/client.h"

namespace tarvik::collect {

struct NodeInfo {
  std::string name;
  std::string type;
  int64_t delay = 0;
};
constexpr auto JsonFields(const NodeInfo*) {
  using namespace json;
  return std::tuple{F("name", &NodeInfo::name), F("type", &NodeInfo::type), F("delay", &NodeInfo::delay)};
}

struct GroupDetail {
  std::string name;
  std::string type;
  std::string now;
  std::vector<NodeInfo> nodes;
};
constexpr auto JsonFields(const GroupDetail*) {
  using namespace json;
  return std::tuple{F("name", &GroupDetail::name), F("type", &GroupDetail::type), F("now", &GroupDetail::now),
                    F("nodes", &GroupDetail::nodes)};
}

// Settings of the client that are not on the command line.
struct MihomoSettings {
  // Passed to the controller for delay tests: a public connectivity check that answers 204.
  std::string delayTestURL = "https://www.gstatic.com/generate_204";
};

class MihomoControl {
 public:
  MihomoControl(const MihomoEndpoint& endpoint, MihomoSettings settings, std::function<void()> onChange);

  // The group `name` (any type, "GLOBAL" included) with its members, their types and last delays. Errors:
  // the HTTP client's error; "mihomo 返回 <status>: <body>" when the controller refuses; the decoding
  // error of a bad body; "没有这个组: <name>".
  Result<GroupDetail> Group(const Context& ctx, const std::string& name) const;
  // Switches `group` to member `node`. Errors: the HTTP client's error, or "mihomo 返回 <status>: <body>".
  // On success `onChange` runs.
  Result<void> Select(const Context& ctx, const std::string& group, const std::string& node) const;
  // Sets the proxy mode: exactly "rule", "global" or "direct", else "不支持的模式: <mode>" and nothing is
  // sent. Other errors as for Select.
  Result<void> SetMode(const Context& ctx, const std::string& mode) const;
  // Runs the controller's delay test over `group` (90 s limit): member name to delay in milliseconds.
  // Errors: the HTTP client's error, "mihomo 返回 <status>" when refused, or the decoding error.
  Result<std::map<std::string, int64_t>> TestGroup(const Context& ctx, const std::string& group) const;

 private:
  Result<void> change(const Context& ctx, const std::string& method, const std::string& path,
                      std::string body) const;

  const MihomoEndpoint& endpoint_;
  const MihomoSettings settings_;
  const std::function<void()> onChange_;
  const httpc::Client testClient_;  // 90 s: delay tests
};

}  // namespace tarvik::collect
