/*
 * Builds the requests to the Mihomo controller and sends reads and changes through one client with
 * a 4-second limit. Get hands a refusal back as a plain response that its caller must check, while
 * Change turns status 400 and above into an error itself.
 */
#include "collect/mihomo_request.h"

#include <fmt/format.h>

#include <chrono>

#include "base/unicode.h"

namespace tarvik::collect {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRequestLimit = 4s;

}  // namespace

httpc::ClientOptions LimitedClientOptions(Duration limit) {
  httpc::ClientOptions o;
  o.timeout = limit;
  return o;
}

Error MihomoRefusal(const httpc::Response& resp) {
  std::string_view body = resp.body;
  // The cut comes before the trim, so leading white space counts toward the 512 bytes.
  if (body.size() > kMihomoRefusalBodyLimit) body = body.substr(0, kMihomoRefusalBodyLimit);
  return Error(fmt::format("mihomo 返回 {}: {}", httpc::StatusText(resp.status, resp.reason), TrimSpace(body)));
}

MihomoEndpoint::MihomoEndpoint(std::string api, std::string secret)
    : api_(std::move(api)), secret_(std::move(secret)), client_(LimitedClientOptions(kRequestLimit)) {}

// Sends nothing itself, so the delay test and the traffic stream can run the request on clients
// with other time limits.
httpc::Request MihomoEndpoint::NewRequest(const std::string& method, const std::string& path) const {
  httpc::Request req;
  req.method = method;
  req.url = api_ + path;
  if (!secret_.empty()) req.headers.emplace_back("Authorization", "Bearer " + secret_);
  return req;
}

Result<httpc::Response> MihomoEndpoint::Get(const Context& ctx, const std::string& path) const {
  return client_.Do(ctx, NewRequest("GET", path));
}

Result<void> MihomoEndpoint::Change(const Context& ctx, const std::string& method, const std::string& path,
                                    std::string body) const {
  httpc::Request req = NewRequest(method, path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.bodyLimit = kMihomoRefusalBodyLimit;  // only a refusal's body is ever read
  auto resp = client_.Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status >= 400) return MihomoRefusal(*resp);
  return Ok();
}

}  // namespace tarvik::collect
