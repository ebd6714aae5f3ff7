// Mihomo controller client: the summary poller (mihomo_poller.h) that keeps the local Mihomo proxy's mode,
// groups, connections and traffic fresh for the metrics record, and the control calls (mihomo_control.h)
// of the proxy control routes, over one controller endpoint; a change made through the control calls
// refreshes the summary at once. Also the reader of Mihomo's configuration file. Thread-safety and thread
// ownership are those of the two parts. Requires: not destroyed by one of its own threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "collect/metrics.h"
#include "collect/mihomo_control.h"
#include "collect/mihomo_poller.h"
#include "collect/mihomo_request.h"

namespace tarvik::collect {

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
MihomoConfig ParseMihomoConfig(const std::string& path);

class Mihomo {
 public:
  Mihomo(const Mihomo&) = delete;
  Mihomo& operator=(const Mihomo&) = delete;

  // See MihomoPoller.
  std::pair<MihomoInfo, bool> Snapshot() const { return poller_.Snapshot(); }
  void Run(const Context& ctx) { poller_.Run(ctx); }
  // See MihomoControl; a change that succeeds refreshes the summary at once, and changes made while that
  // refresh runs are covered by one more poll after it, however many they are.
  Result<GroupDetail> Group(const Context& ctx, const std::string& name) const {
    return control_.Group(ctx, name);
  }
  Result<void> Select(const Context& ctx, const std::string& group, const std::string& node) const {
    return control_.Select(ctx, group, node);
  }
  Result<void> SetMode(const Context& ctx, const std::string& mode) const {
    return control_.SetMode(ctx, mode);
  }
  Result<std::map<std::string, int64_t>> TestGroup(const Context& ctx, const std::string& group) const {
    return control_.TestGroup(ctx, group);
  }

 private:
  friend std::shared_ptr<Mihomo> NewMihomo(const std::string&, const std::string&, const std::string&,
                                           MihomoSettings);
  friend struct MihomoTestPeer;

  Mihomo(std::string api, std::string secret, MihomoSettings settings);

  // Declared in this order so that the control calls go first and the poller (whose threads use the
  // endpoint) is joined before the endpoint goes.
  const MihomoEndpoint endpoint_;
  MihomoPoller poller_;
  const MihomoControl control_;
};

// Builds a client from the configuration file and the overrides; null when no controller address is known.
std::shared_ptr<Mihomo> NewMihomo(const std::string& configPath, const std::string& api,
                                  const std::string& secret, MihomoSettings settings = {});

}  // namespace tarvik::collect
