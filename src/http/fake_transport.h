// An in-memory stand-in for the TLS connection below a protocol session, for tests and fuzz entry points:
// the test plays the network loop (it feeds client bytes and runs what was posted), reads what the session
// wrote, and makes the connection fail or stall at a chosen point: writes fail once `failAfterBytes` bytes
// were written, or stop completing (a client that reads no more). No Asio, no sockets.
//
// Thread-safety: Post and PostAfter may be called from handler threads; everything else belongs to the
// test's thread, which acts as the loop thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/session.h"

namespace tarvik::httpd::detail {

// The loop's queue: functions posted by the session and by handler threads, run by the test.
class FakeLoop final : public Poster {
 public:
  bool Post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    queue_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
  }
  // Timers run when RunFor reaches their time on the real clock.
  bool PostAfter(Duration d, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    timers_.push_back({Clock::now() + d, std::move(fn)});
    cv_.notify_all();
    return true;
  }
  // Runs posted functions (and due timers) until `done` holds or `timeout` passes; returns `done()`.
  bool RunUntil(const std::function<bool()>& done, Duration timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        // Handler threads may change what `done` looks at without posting: look again every 10 ms.
        auto next = std::min(until, Clock::now() + std::chrono::milliseconds(10));
        for (auto& t : timers_) next = std::min(next, t.at);
        cv_.wait_until(lk, next, [&] { return !queue_.empty(); });
        if (!queue_.empty()) {
          fn = std::move(queue_.front());
          queue_.pop_front();
        } else {
          auto now = Clock::now();
          for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->at <= now) {
              fn = std::move(it->fn);
              timers_.erase(it);
              break;
            }
          }
        }
      }
      if (fn) {
        fn();
        continue;
      }
      if (Clock::now() >= until) return done();
    }
  }
  // Runs what is queued now (no timers), without waiting.
  void Drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  // Drops everything still queued; later posts fail.
  void Stop() {
    std::deque<std::function<void()>> q;
    std::vector<timer> t;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      q.swap(queue_);
      t.swap(timers_);
    }
  }

 private:
  struct timer {
    Clock::time_point at;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<timer> timers_;
  bool stopped_ = false;
};

class FakeTransport final : public Transport {
 public:
  FakeTransport() : loop_(std::make_shared<FakeLoop>()), poster_(loop_) {}
  ~FakeTransport() override { loop_->Stop(); }

  void Attach(std::shared_ptr<Session> s) { session_ = std::move(s); }

  // --- Test side ---
  // Client bytes for the session, as the connection would hand them over.
  void Feed(std::string_view bytes) {
    if (!closed_ && session_) session_->OnData(bytes.data(), bytes.size());
  }
  // Everything the session wrote so far (the plaintext a client would read).
  const std::string& Out() const { return out_; }
  FakeLoop& Loop() { return *loop_; }
  bool Closed() const { return closed_; }
  bool Closing() const { return closing_; }
  const std::optional<Duration>& Deadline() const { return deadline_; }
  // Fires the armed deadline now, as the connection's timer would.
  void FireDeadline() {
    if (!closed_ && session_ && deadline_) session_->OnDeadline();
  }
  // From now on, writes stay queued and never complete (the client stopped reading).
  void Stall() { stalled_ = true; }
  // The write that takes the output over `n` more bytes fails, and the connection closes.
  void FailAfter(size_t n) { failAfter_ = out_.size() + n; }

  // --- Transport ---
  void Write(std::string_view data, std::function<void(bool)> done) override {
    if (closed_) {
      if (done) done(false);
      return;
    }
    if (out_.size() + data.size() > failAfter_) {
      out_.append(data.substr(0, failAfter_ - std::min(failAfter_, out_.size())));
      if (done) done(false);
      Abort();
      return;
    }
    if (stalled_) {
      backlog_ += data.size();
      if (done) held_.push_back(std::move(done));
      return;
    }
    out_.append(data);
    if (done) {
      loop_->Post([done = std::move(done)] { done(true); });
    }
    loop_->Post([this] {
      if (!closed_ && session_ && !closing_) session_->OnWritten();
    });
  }
  size_t Backlog() const override { return backlog_; }
  void CloseAfterWrites() override { closing_ = true; }
  void Abort() override {
    if (closed_) return;
    closed_ = true;
    for (auto& d : held_) d(false);
    held_.clear();
    if (session_) session_->OnClosed();
  }
  void SetDeadline(std::optional<Duration> d) override { deadline_ = d; }
  void ResumeReading() override {}
  const std::shared_ptr<Poster>& LoopPoster() const override { return poster_; }

 private:
  std::shared_ptr<FakeLoop> loop_;
  std::shared_ptr<Poster> poster_;
  std::shared_ptr<Session> session_;
  std::string out_;
  size_t failAfter_ = std::numeric_limits<size_t>::max();
  bool stalled_ = false;
  size_t backlog_ = 0;
  std::vector<std::function<void(bool)>> held_;
  std::optional<Duration> deadline_;
  bool closing_ = false;
  bool closed_ = false;
};

// A server core for sessions on a FakeTransport: `h` as the handler, short limits, and handlers on threads
// unless `inlineAll` puts every request on the test's loop.
inline std::shared_ptr<ServerCore> NewTestCore(Handler h, bool inlineAll, int maxHandlers = 8) {
  auto core = std::make_shared<ServerCore>();
  core->handler = std::make_shared<const Handler>(std::move(h));
  if (inlineAll) core->runsInline = [](const Request&) { return true; };
  core->headerTimeout = std::chrono::seconds(10);
  core->idleTimeout = std::chrono::seconds(120);
  core->bodyTimeout = std::chrono::seconds(10);
  core->writeTimeout = std::chrono::milliseconds(300);
  core->maxHeaderBytes = 16384;
  core->maxStreams = 100;
  core->maxHandlersPerConn = 32;
  core->maxHandlersPerPeer = maxHandlers;
  core->workers = std::make_shared<WorkerPool>(maxHandlers);
  return core;
}

// One fuzz run of a session (`h2`: HTTP/2, else HTTP/1.1) over bytes from a client: the first byte picks
// where the rest is cut into two deliveries (the parser must not care); handlers run inline and read the
// body, so one input is one deterministic run; deadlines fire at the end, then the connection closes.
inline void FuzzSession(const uint8_t* data, size_t size, bool h2) {
  if (size == 0) return;
  static auto core = NewTestCore(
      [](ResponseWriter& w, Request& r) {
        auto body = ReadBody(r, 1 << 16);
        w.Header().Set("X-Path", r.path);
        w.Write(body ? *body : body.error().Text());
      },
      true);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  FakeTransport t;
  ConnInfo info{"192.0.2.1:1", ""};
  auto s = h2 ? NewH2Session(&t, core, info) : NewH1Session(&t, core, info);
  t.Attach(s);
  s->Start();
  t.Feed(in.substr(0, cut));
  t.Loop().Drain();
  t.Feed(in.substr(cut));
  t.Loop().Drain();
  t.FireDeadline();
  t.Loop().Drain();
  t.Abort();
  t.Loop().Drain();
}

}  // namespace tarvik::httpd::detail
