// The HTTPS server: TLS 1.2 or later with one certificate, HTTP/1.1 and HTTP/2 chosen by ALPN, a handler
// (usually a Router) for every request. Handlers that may block run on a bounded pool of handler threads;
// the network side runs on a few I/O threads that never block. It knows no routes of ours.
//
// Thread-safety: Server methods may be called from any thread; Shutdown is meant to be called from
// another thread while Serve blocks.
//
// The namespace is httpd, apart from the client's httpc: both have a Request and Headers of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/listener.h"
#include "http/message.h"
#include "http/router.h"
#include "http/tls.h"

namespace tarvik::httpd {

struct ServerOptions {
  Handler handler;
  // Optional: requests it returns true for are served on the network loop, without a hand-off to a handler
  // thread. Their handler must never block: no waiting for a body beyond what has arrived (the handler
  // starts once the body is in, up to 64 KiB), no outside calls, no Flush that expects to wait.
  std::function<bool(const Request&)> runsInline;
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
  // every connection, waits up to 2 s for the handlers to return, and returns the number of handlers still
  // running then (handlers that ignore their Context; the server's destructor waits for them).
  int Shutdown(Duration grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvik::httpd
