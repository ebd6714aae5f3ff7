// Inside the server: how a handler thread, a protocol session (HTTP/1.1 or HTTP/2) and the TLS connection
// below it meet. None of this needs Asio, so the sessions compile without it.
//
// Threads: a Connection, its Session and the Session's streams live on one network loop thread and are
// touched only there. An Exchange is shared by that loop and the one handler thread serving its request;
// the handler side posts to the loop through a Poster and waits on the Exchange's own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "http/server.h"

namespace tarvik::httpd::detail {

// Runs functions on one network loop thread, in order. Post returns false once the loop has stopped.
class Poster {
 public:
  virtual ~Poster() = default;
  virtual bool Post(std::function<void()> fn) = 0;
};

// A piece of a response on its way from the handler thread to the session.
struct ResponsePart {
  bool head = false;  // carries the status and header: the first part of a response
  int status = 0;
  Headers header;
  bool noBody = false;  // HEAD request or a status without body: send no body bytes and no framing
  // With head && fin: the whole body length to announce (not set when the handler set Content-Length).
  std::optional<uint64_t> contentLength;
  std::string data;
  bool fin = false;     // the handler returned: the response ends here
  bool broken = false;  // the handler failed after sending part of the response: reset it
  bool wait = false;    // the handler waits until the data is on its way (Completed)
  uint64_t seq = 0;
};

class Exchange;

// The protocol session owning exchanges; called on its loop thread only.
class ExchangeOwner {
 public:
  virtual ~ExchangeOwner() = default;
  virtual void OnResponse(Exchange& ex, ResponsePart part) = 0;
  // The handler took `n` body bytes (n may be 0 for the first read, which announces interest).
  virtual void OnBodyRead(Exchange& ex, size_t n) = 0;
};

// One request and its response, between the loop and the handler thread.
class Exchange : public BodyReader, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Poster> poster, std::weak_ptr<ExchangeOwner> owner, int32_t id,
           const Context& parent);
  ~Exchange() override;

  int32_t Id() const { return id_; }
  const Context& Ctx() const { return ctx_; }

  // Handler side.
  Result<size_t> Read(char* buf, size_t n) override;
  // Hands `part` to the session. With part.wait, blocks until the previous waited part was sent: one
  // part may be on its way while the handler prepares the next, so a steady stream costs no wake-up per
  // write, yet a slow client holds the handler after one part. False when the client is gone.
  bool Send(ResponsePart part);
  bool Gone() const;
  // Ends the request's Context (the handler returned).
  void Cancel() { cancel_(); }

  // Loop side.
  void PushBody(std::string_view data);
  // The body ended: cleanly without `err`, else with it.
  void EndBody(std::optional<Error> err = std::nullopt);
  // The waited part `seq` is on its way.
  void Completed(uint64_t seq);
  // The client went away (or the connection was closed): wakes every wait and ends the Context.
  void Abort();

 private:
  const std::shared_ptr<Poster> poster_;
  const std::weak_ptr<ExchangeOwner> owner_;
  const int32_t id_;
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration wake_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  size_t bodyOff_ = 0;
  bool bodyEnded_ = false;
  std::optional<Error> bodyErr_;
  bool announced_ = false;
  bool gone_ = false;
  uint64_t sent_ = 0;
  uint64_t done_ = 0;
  uint64_t lastWaited_ = 0;  // seq of the latest part sent with wait
};

// The handler-side ResponseWriter of an Exchange.
class ExchangeWriter : public ResponseWriter {
 public:
  ExchangeWriter(Exchange& ex, bool isHead) : ex_(ex), isHead_(isHead) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  // Sends what is left and ends the response. `broken`: the handler failed.
  void Finish(bool broken = false);

 private:
  bool bodyAllowed() const;

  Exchange& ex_;
  const bool isHead_;
  Headers header_;
  Headers sentHeader_;
  int status_ = 0;
  bool headSent_ = false;
  std::string buf_;
  uint64_t dropped_ = 0;  // body bytes of a HEAD reply: counted, not sent
};

// Handler threads: one per request in flight, reused when idle, at most `max` at once.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(int max) : max_(max) {}
  // Runs `task` on an idle or new thread; false when `max` threads are busy.
  bool Submit(std::function<void()> task);
  // Lets idle threads end; busy ones end after their task.
  void Stop();

 private:
  struct worker;
  void run(worker* w);

  const int max_;
  std::mutex mu_;
  int threads_ = 0;
  bool stopped_ = false;
  std::vector<worker*> idle_;
};

// What every connection of one server shares.
struct ServerCore {
  std::shared_ptr<const Handler> handler;
  Duration headerTimeout{};
  Duration idleTimeout{};
  size_t maxHeaderBytes = 0;
  uint32_t maxStreams = 0;
  Context ctx = Context::Background();  // ends when the shutdown grace period is over
  CancelFunc cancel;
  std::shared_ptr<WorkerPool> workers;
  std::atomic<bool> shuttingDown{false};

  // Connections open; Shutdown waits for it to reach 0.
  std::mutex openMu;
  std::condition_variable openCv;
  int open = 0;
  void ConnOpened();
  void ConnClosed();

  // Runs the handler for `req` on a handler thread; false when all handler threads are busy.
  bool Dispatch(const std::shared_ptr<Exchange>& ex, Request req) const;
};

// The connection below a session: TLS records to and from the socket, and one deadline. Loop thread only.
class Transport {
 public:
  virtual ~Transport() = default;
  // Queues plaintext. `done` (may be empty) runs on the loop once these bytes were written to the socket
  // (true) or the connection failed (false).
  virtual void Write(std::string_view data, std::function<void(bool)> done = {}) = 0;
  // Bytes queued and not yet written to the socket.
  virtual size_t Backlog() const = 0;
  // Sends what is queued, then closes: TLS close_notify, FIN, and a short wait for the peer to finish.
  virtual void CloseAfterWrites() = 0;
  // Closes at once.
  virtual void Abort() = 0;
  // After `d` the session's OnDeadline runs; nullopt disarms. Re-arming replaces the previous deadline.
  virtual void SetDeadline(std::optional<Duration> d) = 0;
  // Reading stops while the session's WantsRead is false; this restarts it.
  virtual void ResumeReading() = 0;
  virtual const std::shared_ptr<Poster>& LoopPoster() const = 0;
};

struct ConnInfo {
  std::string remoteAddr;
  std::string peerCertDER;
};

// HTTP framing on one connection. Loop thread only.
class Session {
 public:
  virtual ~Session() = default;
  virtual void Start() = 0;
  // Plaintext bytes from the client.
  virtual void OnData(const char* p, size_t n) = 0;
  // A write finished: room for more output.
  virtual void OnWritten() = 0;
  virtual void OnDeadline() = 0;
  virtual bool WantsRead() const = 0;
  // The server is shutting down: finish what is in progress, start nothing new.
  virtual void BeginShutdown() = 0;
  // The connection is closed: abort every exchange; the transport must not be used any more.
  virtual void OnClosed() = 0;
};

// The sessions keep `t`, which must outlive them, and talk to their exchanges through `t->LoopPoster()`.
std::shared_ptr<Session> NewH1Session(Transport* t, std::shared_ptr<ServerCore> core, ConnInfo info);
std::shared_ptr<Session> NewH2Session(Transport* t, std::shared_ptr<ServerCore> core, ConnInfo info);

// Splits a request target ("/a%20b?x=1", "https://host/a?x", "*") into decoded path and raw query.
// Errors: a target that is neither origin, absolute nor asterisk form, or a malformed %-escape.
Result<std::pair<std::string, std::string>> ParseTarget(std::string_view target);

// A complete plain-text reply made by the server itself (431, 400, 503): Content-Type text/plain,
// nosniff, body `body`.
ResponsePart PlainReply(int status, std::string_view body, bool isHead);

// Header names must be tokens; CR, LF and NUL in values become blanks (they would split the header).
bool ValidFieldName(std::string_view name);
std::string CleanFieldValue(std::string_view value);

}  // namespace tarvik::httpd::detail
