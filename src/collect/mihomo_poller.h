// The Mihomo summary poller: keeps the mode, the proxy groups, the connection count and the traffic of
// the local Mihomo proxy fresh in the background for the metrics record. Thread-safe: the summary is
// guarded by a reader/writer lock that is held only for stores and copies, never across a request. Every
// thread it starts belongs to it: the background threads end with Run's context or in the destructor, and
// the refresh after a change (one at a time) is cancelled and joined by the destructor. Requires: not
// destroyed by one of its own threads, which hold no reference to it; the endpoint outlives it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "collect/metrics.h"
#include "collect/mihomo_request.h"
#include "httpc/client.h"

namespace tarvik::collect {

// Orders groups stably: every "Selector" group before the others, each class by name in ascending byte order.
void SortGroups(std::vector<ProxyGroup>& groups);

class MihomoPoller {
 public:
  explicit MihomoPoller(const MihomoEndpoint& endpoint);
  ~MihomoPoller();
  MihomoPoller(const MihomoPoller&) = delete;
  MihomoPoller& operator=(const MihomoPoller&) = delete;

  // The summary and whether the latest poll had at least one successful fetch. A fetch that the controller
  // refuses (status 400 or above, such as a wrong secret) counts as failed and keeps the old value.
  std::pair<MihomoInfo, bool> Snapshot() const;
  // Starts the poll loop (every 5 s) and the traffic stream (reconnecting 3 s after it ends) as background
  // threads that end with `ctx`, or at the latest when this object is destroyed, which waits for them.
  void Run(const Context& ctx);
  // Refreshes the summary now rather than at the next tick, so a change shows at once: starts the refresh,
  // or asks the running one for one more poll.
  void RequestRefresh();

 private:
  friend struct MihomoTestPeer;

  void refreshLoop();
  void pollLoop(const Context& ctx);
  void poll(const Context& ctx);
  Result<std::string> fetchMode(const Context& ctx);
  Result<std::vector<ProxyGroup>> fetchGroups(const Context& ctx);
  Result<int64_t> fetchConnections(const Context& ctx);
  void trafficLoop(const Context& ctx);
  void streamTraffic(const Context& ctx);

  const MihomoEndpoint& endpoint_;
  const httpc::Client streamClient_;  // no limit: the open-ended traffic stream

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

}  // namespace tarvik::collect
