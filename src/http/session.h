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
#include <thread>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/server.h"

namespace tarvik::httpd::detail {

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
  // When set, the part reaches the session no earlier than this (a penalty delay; see DelayReply).
  std::optional<Clock::time_point> notBefore;
};

class Exchange;

// The protocol session owning exchanges; called on its loop thread only.
class ExchangeOwner {
 public:
  virtual ~ExchangeOwner() = default;
  virtual void OnResponse(Exchange& ex, ResponsePart part) = 0;
  // The handler took `n` body bytes (n may be 0 for the first read, which announces interest).
  virtual void OnBodyRead(Exchange& ex, size_t n) = 0;
  // The client has not taken a flushed part within the write timeout: end the response at once (HTTP/1.1
  // closes the connection, HTTP/2 resets the stream).
  virtual void OnStalled(Exchange& ex) = 0;
};

// One request and its response, between the loop and the handler thread.
class Exchange : public BodyReader, public std::enable_shared_from_this<Exchange> {
 public:
  // `stallTimeout`: how long a waiting Send may wait for the previous part before the client counts as
  // stalled.
  Exchange(std::shared_ptr<Poster> poster, std::weak_ptr<ExchangeOwner> owner, int32_t id,
           const Context& parent, Duration stallTimeout = std::chrono::seconds(30));
  ~Exchange() override;

  int32_t Id() const { return id_; }
  const Context& Ctx() const { return ctx_; }

  // Handler side. A handler running on the loop (SetOnLoop) is never made to wait: its Read returns what
  // has arrived, and an error when the body has not ended yet.
  Result<size_t> Read(char* buf, size_t n) override;
  void SetOnLoop() {
    MutexLock lk(mu_);
    onLoop_ = true;
  }
  // Hands `part` to the session. With part.wait, blocks until the previous waited part was sent: one
  // part may be on its way while the handler prepares the next, so a steady stream costs no wake-up per
  // write, yet a slow client holds the handler after one part, and for at most the stall timeout: then
  // the response ends (OnStalled). False when the client is gone.
  bool Send(ResponsePart part);
  bool Gone() const;
  // Ends the request's Context (the handler returned).
  void Cancel() { cancel_(); }
  const std::shared_ptr<Poster>& Loop() const { return poster_; }

  // Loop side, for a response that outlived its handler (OpenResponse): hands `part` to the session
  // without waiting, as a part whose sending is reported (Completed), after any part still on its way to
  // the loop.
  void Push(ResponsePart part);
  // Parts handed over and not yet taken by the client.
  uint64_t Untaken() const;
  // The client takes nothing: ends the response (OnStalled) and the exchange.
  void Stall();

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
  const Duration stallTimeout_;
  Context ctx_;
  CancelFunc cancel_;
  CancelRegistration wake_;

  mutable Mutex mu_;
  CondVar cv_;
  std::string body_ GUARDED_BY(mu_);
  size_t bodyOff_ GUARDED_BY(mu_) = 0;
  bool bodyEnded_ GUARDED_BY(mu_) = false;
  std::optional<Error> bodyErr_ GUARDED_BY(mu_);
  bool announced_ GUARDED_BY(mu_) = false;
  bool onLoop_ GUARDED_BY(mu_) = false;
  bool gone_ GUARDED_BY(mu_) = false;
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t done_ GUARDED_BY(mu_) = 0;
  uint64_t lastWaited_ GUARDED_BY(mu_) = 0;  // seq of the latest part sent with wait
  // Parts posted to the loop and not yet delivered; Push delivers at once only when there is none.
  std::atomic<int> posted_{0};
};

// Makes the OpenResponse of an exchange whose handler runs on the loop (ResponseWriter::Detach).
class Detacher {
 public:
  virtual std::shared_ptr<OpenResponse> Detach() = 0;

 protected:
  ~Detacher() = default;
};

// The handler-side ResponseWriter of an Exchange.
class ExchangeWriter : public ResponseWriter {
 public:
  // `onLoop`: the handler runs on the network loop, so Flush must never wait. `detacher`: how Detach makes
  // the open response; null when the response cannot outlive the handler.
  ExchangeWriter(Exchange& ex, bool isHead, bool onLoop = false, Detacher* detacher = nullptr)
      : ex_(ex), isHead_(isHead), onLoop_(onLoop), detacher_(detacher) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  void DelayReply(Duration d) override;
  std::shared_ptr<OpenResponse> Detach() override;
  bool Detached() const { return detached_; }
  // Sends what is left and ends the response. `broken`: the handler failed.
  void Finish(bool broken = false);

 private:
  bool bodyAllowed() const;

  Exchange& ex_;
  const bool isHead_;
  const bool onLoop_;
  Detacher* const detacher_;
  bool detached_ = false;
  Headers header_;
  Headers sentHeader_;
  int status_ = 0;
  bool headSent_ = false;
  std::string buf_;
  uint64_t dropped_ = 0;  // body bytes of a HEAD reply: counted, not sent
  std::optional<Clock::time_point> notBefore_;  // set by DelayReply before anything was sent
};

// Handler threads: one per request in flight, reused when idle, at most `max` at once. The pool owns
// every thread it starts: idle threads end after a while and are joined by the next Submit or by Stop.
class WorkerPool {
 public:
  explicit WorkerPool(int max) : max_(max) {}
  // Stops and joins (see Stop; a pool must be stopped before it is destroyed).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle or new thread; false when `max` threads are busy or the pool has stopped.
  bool Submit(std::function<void()> task);
  // Starts nothing new, lets idle threads end, and joins every thread whose task ends before `deadline`.
  // Returns the number of threads still running a task at the deadline; those are joined by a later
  // Stop or by the destructor. Without a deadline it waits for all of them.
  int Stop(std::optional<Clock::time_point> deadline);
  // Threads currently running a task.
  int Busy() const;

 private:
  // One thread; its task and ended flag are guarded by the pool's mu_.
  struct worker {
    std::thread thread;
    CondVar cv;
    std::function<void()> task;
    bool ended = false;  // run returned; the thread can be joined
  };
  void run(worker* w) EXCLUDES(mu_);
  void reapLocked(std::vector<std::thread>& out) REQUIRES(mu_);

  const int max_;
  mutable Mutex mu_;
  CondVar endedCv_;
  int threads_ GUARDED_BY(mu_) = 0;  // threads started and not yet ended
  int busy_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<worker*> idle_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<worker>> all_ GUARDED_BY(mu_);  // every thread not yet joined
};

// Handler threads one connection is running; shared by its session and the handlers' tasks.
struct ConnLoad {
  std::atomic<int> handlers{0};
};

// Handler threads running per peer address (host part only), for every connection of a server.
struct PeerLoad {
  Mutex mu;
  std::unordered_map<std::string, int> handlers GUARDED_BY(mu);  // entries above 0 only
};

// What every connection of one server shares.
struct ServerCore {
  std::shared_ptr<const Handler> handler;
  // Requests it returns true for are served on the network loop itself (see ServerOptions::runsInline).
  std::function<bool(const Request&)> runsInline;
  Duration headerTimeout{};
  Duration idleTimeout{};
  Duration bodyTimeout{};
  Duration writeTimeout{};
  size_t maxHeaderBytes = 0;
  uint32_t maxStreams = 0;
  int maxHandlersPerConn = 0;
  int maxHandlersPerPeer = 0;
  Context ctx = Context::Background();  // ends when the shutdown grace period is over
  CancelFunc cancel;
  std::shared_ptr<WorkerPool> workers;
  std::atomic<bool> shuttingDown{false};

  // Connections open; Shutdown waits for it to reach 0.
  Mutex openMu;
  CondVar openCv;
  int open GUARDED_BY(openMu) = 0;
  void ConnOpened();
  void ConnClosed();

  // Runs the handler for `req`: at once on the calling loop thread when runsInline says so, otherwise on a
  // handler thread. False when all handler threads are busy, or when the connection (`load`) or the peer
  // (the host of req.remoteAddr) already runs as many as it may.
  // The handler's task keeps `load` and `peers`, never the core: the last reference to the core must not
  // die on a handler thread of the pool it owns.
  bool Dispatch(const std::shared_ptr<Exchange>& ex, Request req, const std::shared_ptr<ConnLoad>& load);
  // Counts one more handler (or open response) for the connection and the peer `host`; false when either
  // runs as many as it may. Release undoes it.
  bool Acquire(const std::string& host, const std::shared_ptr<ConnLoad>& load);
  static void Release(PeerLoad& peers, const std::string& host, ConnLoad& load);
  std::shared_ptr<PeerLoad> peers = std::make_shared<PeerLoad>();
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
