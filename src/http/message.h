// What a request handler sees: the request with its header fields and body, and the writer of its response.
// No sockets and no protocol here: the server's sessions fill these in for HTTP/1.1 and HTTP/2 alike, and
// tests build them by hand.
//
// Thread-safety: Headers, Request and ResponseWriter belong to the one thread serving a request.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tarvik::httpd {

// An ordered list of header fields. Names compare without regard to ASCII case and keep the spelling they
// were added with; several fields may share a name.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The value of the first field named `name`, or empty text.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` by one field (at the place of the first one, else at the end).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The request body as a stream of bytes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf` and returns how many; 0 means the body has ended. Blocks the calling
  // (handler) thread until data arrives. Errors: the request's Context ended (kind kCanceled), the client
  // went away or sent a malformed body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string path;         // decoded path, e.g. "/api/stream"
  std::string rawQuery;     // the text after '?', still encoded
  Headers header;           // request header fields (HTTP/2 pseudo-headers excluded)
  std::string remoteAddr;   // peer as "host:port", IPv6 in brackets, IPv4-mapped IPv6 written as IPv4
  std::string peerCertDER;  // DER of the leaf certificate the client presented; empty when none
  int protoMajor = 1;       // 1 or 2
  // Ends when the client goes away (TCP close, RST_STREAM, GOAWAY), when the server's grace period ends
  // during shutdown, or when the handler returns.
  Context ctx = Context::Background();
  BodyReader* body = nullptr;  // never null for requests from the server
};

// Runs functions on one network loop thread, in order.
class Poster {
 public:
  virtual ~Poster() = default;
  // False once the loop has stopped (`fn` is dropped unrun).
  virtual bool Post(std::function<void()> fn) = 0;
  // Runs `fn` on the loop once `d` has passed (a timer, no thread waits). False once the loop has stopped;
  // a loop that stops before the time drops `fn` unrun.
  virtual bool PostAfter(Duration d, std::function<void()> fn) = 0;
};

// A response that stays open after its handler returned and is written from the network loop it lives on:
// an event stream fed by a publisher, with no thread of its own. Every method but the destructor must be
// called on Loop()'s thread. Dropping the last reference ends the response.
class OpenResponse {
 public:
  virtual ~OpenResponse() = default;
  // The loop the response lives on; a publisher posts there once for all the responses it feeds.
  virtual const std::shared_ptr<Poster>& Loop() const = 0;
  enum class Sent { kSent, kDropped, kGone };
  // Sends `data` as the next piece of the body at once, unless the client still has several earlier
  // pieces to take: then `data` is dropped (kDropped), so a slow client loses pieces and holds nobody up.
  // A client that takes nothing for the server's write timeout while pieces are dropped has its response
  // ended as stalled. kGone once the response has ended.
  virtual Sent Send(std::string data) = 0;
  // Runs `fn` once, on the loop, when the response ends: the client went away or stalled, End was called,
  // or the server's shutdown grace period is over. Runs it at once when that has happened already.
  virtual void OnEnd(std::function<void()> fn) = 0;
  // Ends the response normally.
  virtual void End() = 0;
};

// How a handler answers. The status and header are sent with the first Flush, or with the whole body when
// the handler returns without having flushed (then with Content-Length). After a Flush the body goes out
// as it is written and flushed: chunked on HTTP/1.1 (unless the handler set Content-Length), DATA frames
// on HTTP/2. Bodies of HEAD requests and of 204/304 replies are dropped.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after the status was written have no effect.
  virtual Headers& Header() = 0;
  // Sets the status (200–999; any other value counts as 500); only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Queues body bytes (status 200 if none was written). Returns false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends the status, header and queued bytes now. So that a stream of events cannot outrun a slow
  // client, it first waits until the previous flush is on its way to the client: at most one flush is in
  // flight (and for at most the server's write timeout). Returns false once the client is known to be
  // gone.
  virtual bool Flush() = 0;
  // Holds the whole reply back until `d` has passed from now, without holding the handler's thread: what
  // the handler writes and flushes from here on goes out together, no earlier than that, once it returns.
  // Used for the delay of rejected credentials. Without effect once something was flushed.
  virtual void DelayReply(Duration d) { (void)d; }
  // Keeps the response open after the handler returns and hands it over: what was written so far goes
  // out now, and the writer must not be used any more. Only for handlers that run on the network loop, and
  // within the server's bounds on handlers per connection and per peer address (the open response counts
  // as one until it ends); null otherwise, and then the writer is still the handler's.
  virtual std::shared_ptr<OpenResponse> Detach() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;


// Error reply: `status`, "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// body `message` plus a line feed.
void WriteError(ResponseWriter& w, int status, std::string_view message);
// The reply for unknown paths: 404 with body "404 page not found\n".
void NotFound(ResponseWriter& w);

// Reads the whole body of `r`, at most `limit` bytes. Errors: the body is longer than `limit`
// ("httpd: request body too large"), or the errors of BodyReader::Read.
Result<std::string> ReadBody(Request& r, size_t limit);

}  // namespace tarvik::httpd
