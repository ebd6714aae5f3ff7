// The part of the Mihomo controller client that the summary poller and the control calls share: the
// controller's address and secret, the request builder, the 4-second client, the refusal error, and the
// records of the replies both of them read. Internal to collect. Thread-safe: every member is const.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "httpc/client.h"

namespace tarvik::collect {

// How much of a refusal's body goes into the error text.
inline constexpr size_t kMihomoRefusalBodyLimit = 512;

// Client options with a limit for the whole request.
httpc::ClientOptions LimitedClientOptions(Duration limit);

// "mihomo 返回 401 Unauthorized: {"message":"Unauthorized"}": a refusal with the start of its body.
Error MihomoRefusal(const httpc::Response& resp);

class MihomoEndpoint {
 public:
  MihomoEndpoint(std::string api, std::string secret);

  // A request for `path` (appended to the base URL unchanged), with the secret as a bearer token.
  httpc::Request NewRequest(const std::string& method, const std::string& path) const;
  // GET `path` with the 4-second client. Error: the HTTP client's error (a refusal is a response).
  Result<httpc::Response> Get(const Context& ctx, const std::string& path) const;
  // Sends a change (`body` as JSON) with the 4-second client. Errors: the HTTP client's error, or
  // MihomoRefusal for status 400 or above.
  Result<void> Change(const Context& ctx, const std::string& method, const std::string& path,
                      std::string body) const;

 private:
  const std::string api_;     // base URL; request paths are appended unchanged
  const std::string secret_;  // empty: no Authorization header
  const httpc::Client client_;  // 4 s per request: summary fetches and changes
};

struct MihomoHistoryEntry {
  int64_t delay = 0;
};
constexpr auto JsonFields(const MihomoHistoryEntry*) {
  return std::tuple{json::F("delay", &MihomoHistoryEntry::delay)};
}

// One entry of GET /proxies: a group (with now and all) or a single proxy.
struct MihomoProxyEntry {
  std::string type;
  std::string now;
  std::vector<std::string> all;
  std::vector<MihomoHistoryEntry> history;
};
constexpr auto JsonFields(const MihomoProxyEntry*) {
  return std::tuple{json::F("type", &MihomoProxyEntry::type), json::F("now", &MihomoProxyEntry::now),
                    json::F("all", &MihomoProxyEntry::all), json::F("history", &MihomoProxyEntry::history)};
}

// Reply of GET /proxies.
struct MihomoProxiesReply {
  std::map<std::string, MihomoProxyEntry> proxies;
};
constexpr auto JsonFields(const MihomoProxiesReply*) {
  return std::tuple{json::F("proxies", &MihomoProxiesReply::proxies)};
}

}  // namespace tarvik::collect
