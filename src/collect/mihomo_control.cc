/*
 * Turns each control call into one HTTP request to the controller, and its reply into a value or
 * an error. Select and SetMode go through change(), which runs the callback only once the
 * controller has accepted the change. Group and TestGroup only read, so they never run it.
 * TestGroup has a client of its own, because the endpoint's 4-second limit is shorter than the
 * 5000 ms timeout it asks the controller for.
 */
#include "collect/mihomo_control.h"

#include <fmt/format.h>

#include <chrono>

#include "base/escape.h"

namespace tarvik::collect {
namespace {

using namespace std::chrono_literals;

// Must stay above kDelayTestTimeoutMs, or the client would give up before the controller's own
// timeout has run out.
constexpr Duration kDelayTestLimit = 90s;
constexpr std::string_view kDelayTestTimeoutMs = "5000";

}  // namespace

MihomoControl::MihomoControl(const MihomoEndpoint& endpoint, MihomoSettings settings,
                             std::function<void()> onChange)
    : endpoint_(endpoint),
      settings_(std::move(settings)),
      onChange_(std::move(onChange)),
      testClient_(LimitedClientOptions(kDelayTestLimit)) {}

// The callback runs on the caller's thread before the result is returned, so a slow one delays the
// caller. An empty one is skipped, since calling it would throw.
Result<void> MihomoControl::change(const Context& ctx, const std::string& method, const std::string& path,
                                   std::string body) const {
  if (auto r = endpoint_.Change(ctx, method, path, std::move(body)); !r) return r;
  if (onChange_) onChange_();
  return Ok();
}

Result<GroupDetail> MihomoControl::Group(const Context& ctx, const std::string& name) const {
  auto resp = endpoint_.Get(ctx, "/proxies");
  if (!resp) return resp.error();
  // A refusal is reported as such rather than as a missing group.
  if (resp->status >= 400) return MihomoRefusal(*resp);
  MihomoProxiesReply reply;
  if (auto res = json::UnmarshalFirst(resp->body, reply); !res) return res.error();
  auto it = reply.proxies.find(name);
  if (it == reply.proxies.end()) return Error(fmt::format("没有这个组: {}", name));
  GroupDetail detail{name, it->second.type, it->second.now, {}};
  for (const auto& member : it->second.all) {
    NodeInfo node{member, "", 0};
    // A member without an entry of its own stays in the list with type "" and delay 0, so order
    // and count match the group's.
    if (auto m = reply.proxies.find(member); m != reply.proxies.end()) {
      node.type = m->second.type;
      if (!m->second.history.empty()) node.delay = m->second.history.back().delay;
    }
    detail.nodes.push_back(std::move(node));
  }
  return detail;
}

Result<void> MihomoControl::Select(const Context& ctx, const std::string& group,
                                   const std::string& node) const {
  auto body = json::Marshal(std::map<std::string, std::string>{{"name", node}});
  if (!body) return body.error();
  // Escaping keeps a name with a slash in one path segment: "a/b c" becomes "a%2Fb%20c".
  return change(ctx, "PUT", "/proxies/" + PathEscape(group), std::move(*body));
}

Result<void> MihomoControl::SetMode(const Context& ctx, const std::string& mode) const {
  if (mode != "rule" && mode != "global" && mode != "direct") {
    return Error(fmt::format("不支持的模式: {}", mode));
  }
  auto body = json::Marshal(std::map<std::string, std::string>{{"mode", mode}});
  if (!body) return body.error();
  return change(ctx, "PATCH", "/configs", std::move(*body));
}

Result<std::map<std::string, int64_t>> MihomoControl::TestGroup(const Context& ctx,
                                                                const std::string& group) const {
  std::string query =
      FormEncode({{"timeout", std::string(kDelayTestTimeoutMs)}, {"url", settings_.delayTestURL}});
  std::string path = "/group/" + PathEscape(group) + "/delay?" + query;
  auto resp = testClient_.Do(ctx, endpoint_.NewRequest("GET", path));
  if (!resp) return resp.error();
  if (resp->status >= 400) return Error("mihomo 返回 " + httpc::StatusText(resp->status, resp->reason));
  std::map<std::string, int64_t> delays;
  if (auto res = json::UnmarshalFirst(resp->body, delays); !res) return res.error();
  return delays;
}

}  // namespace tarvik::collect
