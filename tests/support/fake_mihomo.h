// A fake Mihomo controller on 127.0.0.1 for tests: it speaks the controller API the agent uses (GET and
// PATCH /configs, GET /proxies, PUT /proxies/{group}, GET /connections, the streamed GET /traffic and the
// group delay test), checks "Authorization: Bearer <secret>", and answers the way Mihomo does, JSON error
// bodies included. It records every request for assertions and can be made slow or told to refuse.
// Thread-safe: tests change its state while the server threads answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_stub.h"

namespace tarvik::testing {

// One entry of GET /proxies: a group when `all` is set, else a single proxy.
struct FakeProxy {
  std::string name;
  std::string type;              // "Selector", "URLTest", "Relay", "Shadowsocks", "Direct", ...
  std::string now;               // member in use (groups)
  std::vector<std::string> all;  // members (groups)
  int64_t delay = 0;             // latest delay test in ms; 0 = no history (and a failed delay test)
};

class FakeMihomo {
 public:
  // Starts serving at once. An empty `secret` accepts every request, as Mihomo does.
  explicit FakeMihomo(std::string secret = "");
  ~FakeMihomo();

  std::string URL() const { return server_->URL(); }
  // Stops serving; later connections are refused.
  void Stop() { server_->Stop(); }

  // The default state: mode "rule"; groups GLOBAL (Selector), Proxy (Selector: HK 01, JP 01, Auto),
  // Auto (URLTest: HK 01, JP 01), Chain (Relay); proxies DIRECT, HK 01 (delay 120), JP 01 (no history).
  void SetProxies(std::vector<FakeProxy> proxies);
  void SetMode(std::string mode);
  std::string Mode() const;
  // The member `group` uses now, or empty text when there is no such group.
  std::string Now(const std::string& group) const;
  void SetConnections(int count, uint64_t uploadTotal, uint64_t downloadTotal);
  // Rates sent on every line of GET /traffic.
  void SetTraffic(int64_t up, int64_t down);

  // Waits this long before answering any request (interrupted by Stop).
  void SetLatency(std::chrono::milliseconds d);
  // Answers requests whose path starts with `pathPrefix` (every request for "") with `status` and a JSON
  // error body, after the authorization check. Status 0 removes the rule for that prefix.
  void Refuse(int status, const std::string& pathPrefix = "");

  // Every request received so far, in arrival order.
  std::vector<StubRequest> Requests() const;
  // The number of requests with `method` whose path (without query) starts with `pathPrefix`.
  int Count(std::string_view method, std::string_view pathPrefix) const;
  void ClearRequests();

 private:
  void handle(const StubRequest& req, StubConn& conn);
  void streamTraffic(StubConn& conn);

  std::string secret_;
  mutable std::mutex mu_;  // guards everything below
  std::string mode_ = "rule";
  std::vector<FakeProxy> proxies_;
  int connections_ = 2;
  uint64_t uploadTotal_ = 1000;
  uint64_t downloadTotal_ = 2000;
  int64_t up_ = 100;
  int64_t down_ = 200;
  std::chrono::milliseconds latency_{0};
  std::map<std::string, int> refusals_;
  std::vector<StubRequest> requests_;
  std::unique_ptr<StubServer> server_;  // last: stopped before the state above goes away
};

}  // namespace tarvik::testing
