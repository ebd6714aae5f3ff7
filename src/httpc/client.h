// A small HTTP client on libcurl, shared by the Mihomo controller client and the music services. Each call
// runs one transfer on its own easy handle through a multi handle, so that cancelling the caller's Context
// wakes the transfer at once (curl_multi_wakeup) instead of at libcurl's next progress tick. The transfers
// of one Client (and of its copies) share a pool of open connections, TLS sessions and DNS answers, so
// calls to the same service reuse one connection. A Client's options are immutable: one instance may be
// used from many threads at the same time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_status.h"
#include "base/result.h"

namespace tarvik::httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Whole-request limit: connecting, TLS, sending, waiting and reading the entire body. Zero means none.
  Duration timeout{0};
  // Trust anchors in place of the system store: a PEM file, or PEM bytes held in memory.
  std::string caFile;
  std::string caPEM;
  // Fixed name resolutions in libcurl's "host:port:address" form, so tests can point names at loopback.
  std::vector<std::string> resolve;
  // Sent as "User-Agent" unless a request sets its own; empty sends none.
  std::string userAgent;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent with a Content-Length when not empty
  // Keep at most this many bytes of the reply body; the transfer stops there without an error and the
  // response is marked truncated.
  std::optional<size_t> bodyLimit;
};

struct Response {
  int status = 0;
  // The reason phrase of the status line as the server sent it, or the standard phrase for `status` when
  // it sent none (always so on HTTP/2).
  std::string reason;
  Headers headers;  // names as sent, in arrival order
  std::string body;
  bool truncated = false;  // the body was cut at the request's bodyLimit

  // The first value of the header `name` (compared without regard to ASCII case), or empty text.
  std::string Header(std::string_view name) const;
};

// Receives each line of a streamed body without its LF (and without one CR before the LF). Returning false
// ends the transfer without an error.
using LineFunc = std::function<bool(std::string_view line)>;
// Sees the status line and headers before any body line. Returning false ends the transfer without an
// error and without delivering lines.
using HeadFunc = std::function<bool(const Response& head)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Performs `req` and returns the whole response. Any status is a response, not an error. Errors: the
  // Context's own error (kinds kCanceled, kDeadlineExceeded) when it ends first; otherwise libcurl's text
  // for the failure, for example "Operation timed out after 4000 milliseconds with 0 bytes received"
  // when the whole-request limit passes. Redirects are not followed.
  Result<Response> Do(const Context& ctx, const Request& req) const;

  // Like Do, but hands the body to `onLine` line by line as it arrives and keeps none of it: lines end at
  // LF, one CR before the LF is dropped, and a last line without LF is delivered when the body ends.
  // `onHead` (may be empty) runs once before the first line. Returns the response without body when the
  // body ends or a callback stops the transfer; the same errors as Do, so a stream ended by cancelling
  // `ctx` gives the Context's error.
  Result<Response> Stream(const Context& ctx, const Request& req, const HeadFunc& onHead,
                          const LineFunc& onLine) const;

  const ClientOptions& Options() const { return options_; }

  struct pool;  // libcurl handles kept between transfers (client.cc)

 private:
  ClientOptions options_;
  std::shared_ptr<pool> pool_;
};

// "<code> <reason>", such as "404 Not Found"; an empty `reason` is replaced by the standard phrase.
std::string StatusText(int code, std::string_view reason);

}  // namespace tarvik::httpc
