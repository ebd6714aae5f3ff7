// The HTTPS server: TLS 1.2 or later with one certificate, HTTP/1.1 and HTTP/2 chosen by ALPN, a router on
// method + exact path, and request handlers that each run on their own thread and may block as long as they
// like (D-Bus calls, outside HTTP calls, event streams that never end). The network side runs on a few
// I/O threads that never block; it knows no routes of ours.
//
// Thread-safety: Headers, Request and ResponseWriter belong to the one handler thread serving a request.
// A Router is built before serving and only read afterwards. Server methods may be called from any thread;
// Shutdown is meant to be called from another thread while Serve blocks.
//
// The namespace is httpd because tarvik::http holds the libcurl client (client.h), whose Request and
// Headers are different types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "http/listener.h"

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

// Maps method + exact path to a handler. Unknown paths get NotFound; a known path with another method gets
// 405 with "Allow" (the route's methods sorted, joined by ", "); a GET route also answers HEAD.
class Router {
 public:
  // Registers `h` for `method` on `path`; a second registration of the same pair replaces the first.
  void Handle(std::string method, std::string path, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

 private:
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes_;  // path -> method -> handler
};

struct TLSState;

// One certificate chain with its private key, ready for serving. Cheap to copy; copies share the state.
class TLSIdentity {
 public:
  TLSIdentity() = default;
  explicit TLSIdentity(std::shared_ptr<const TLSState> st) : st_(std::move(st)) {}
  bool Valid() const { return st_ != nullptr; }
  const std::shared_ptr<const TLSState>& state() const { return st_; }

 private:
  std::shared_ptr<const TLSState> st_;
};

// Builds the TLS identity from PEM text: `certPEM` holds the leaf certificate first, then any chain
// certificates; `keyPEM` the private key. Errors: no certificate or key found, unreadable PEM, or a key that
// does not belong to the leaf certificate.
Result<TLSIdentity> NewTLSIdentity(std::string_view certPEM, std::string_view keyPEM);

struct ServerOptions {
  Handler handler;
  TLSIdentity tls;
  // Connections open at once (a slot is held from accept to close); 0 means no limit.
  int maxConns = 64;
  // Bound on the TLS handshake plus the request header (for HTTP/2: the first request's header).
  Duration headerTimeout = std::chrono::seconds(10);
  // Bound on receiving a request body, from the end of its header. A handler starts once its request's
  // body has arrived (or once a 64 KiB window of it has), so a client that sends no body holds no thread;
  // when the time is up the request gets 408 (or, when its handler runs already, ends as broken).
  Duration bodyTimeout = std::chrono::seconds(10);
  // How long a handler's Flush may wait for the client to take the previous part before the response is
  // ended as stalled (HTTP/1.1: the connection is closed; HTTP/2: the stream is reset).
  Duration writeTimeout = std::chrono::seconds(30);
  // A keep-alive connection with no request in progress is closed after this long.
  Duration idleTimeout = std::chrono::seconds(120);
  // Request header bytes; more gets 431 and the connection closed (HTTP/2: the stream gets 431).
  size_t maxHeaderBytes = 16384;
  // Concurrent HTTP/2 streams per connection, advertised in SETTINGS. nghttp2 enforces it: a stream beyond
  // it gets RST_STREAM REFUSED_STREAM while the client has not acknowledged our SETTINGS, and ends the
  // connection (GOAWAY PROTOCOL_ERROR) after that, as only a misbehaving client exceeds a known limit.
  uint32_t maxStreamsPerConn = 100;
  // Handler threads running at once; a request beyond that gets 503 at once. Every event stream holds
  // one, so this must stay well above the number of streaming clients (max-conns).
  int maxHandlers = 256;
  // Handler threads one connection may run at once (HTTP/2 streams beyond it get 503); 0 means 32.
  int maxHandlersPerConn = 0;
  // Handler threads the connections of one peer address may run at once; 0 means half of maxHandlers
  // (at least 1), so one address can never take the whole pool.
  int maxHandlersPerPeer = 0;
  // Connections one peer address may hold open at once (beyond it, a new connection is closed at once);
  // 0 means no bound apart from maxConns.
  int maxConnsPerPeer = 0;
  // Network threads; 0 picks one per core, at most 4.
  int ioThreads = 0;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Closes everything that is still open (as Shutdown with no grace) and waits for the I/O threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the TCP listener on `addr` (":9099", "0.0.0.0:8443", "[::]:9099", "127.0.0.1:0"; see ListenTCP).
  // Errors: those of ListenTCP; calling it twice.
  Result<void> Listen(std::string_view addr);
  // The bound TCP port, after Listen; 0 before.
  int Port() const;
  // Accepts and serves connections on the listener of Listen, behind the connection limit of maxConns.
  // Blocks until Shutdown closes the listener and then returns Ok; any other end is an error.
  Result<void> Serve();
  // Same, on a listener the caller built (taken as it is, no limit added).
  Result<void> Serve(std::unique_ptr<Listener> listener);
  // Stops accepting at once, closes idle connections, lets requests in flight run for up to `grace` (each
  // HTTP/2 connection gets a GOAWAY), then cancels the Contexts of the requests still running, closes
  // every connection and returns.
  void Shutdown(Duration grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvik::httpd
