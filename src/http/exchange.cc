#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "base/escape.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "http/session.h"

namespace tarvik::httpd::detail {
namespace {

// A handler that writes this much without flushing starts streaming; below it, the reply goes out whole
// with Content-Length when the handler returns.
constexpr size_t kStreamAfter = 1 << 20;
// Idle handler threads end after this long; busy servers keep theirs.
constexpr auto kWorkerIdle = std::chrono::seconds(30);

}  // namespace

// --- Exchange -------------------------------------------------------------------------------------

Exchange::Exchange(std::shared_ptr<Poster> poster, std::weak_ptr<ExchangeOwner> owner, int32_t id,
                   const Context& parent, Duration stallTimeout)
    : poster_(std::move(poster)),
      owner_(std::move(owner)),
      id_(id),
      stallTimeout_(stallTimeout),
      ctx_(Context::Background()) {
  auto c = WithCancel(parent);
  ctx_ = c.ctx;
  cancel_ = c.cancel;
  wake_ = ctx_.OnCancel([this] {
    MutexLock lk(mu_);
    cv_.NotifyAll();
  });
}

Exchange::~Exchange() {
  wake_.Reset();
  cancel_();
}

Result<size_t> Exchange::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  bool announce;
  {
    MutexLock lk(mu_);
    announce = !announced_;
    announced_ = true;
  }
  for (;;) {
    size_t got = 0;
    std::optional<Result<size_t>> end;
    {
      MutexLock lk(mu_);
      for (;;) {
        size_t avail = body_.size() - bodyOff_;
        if (avail > 0) {
          got = std::min(n, avail);
          std::memcpy(buf, body_.data() + bodyOff_, got);
          bodyOff_ += got;
          if (bodyOff_ == body_.size()) {
            body_.clear();
            bodyOff_ = 0;
          }
          break;
        }
        if (bodyEnded_) {
          end = bodyErr_ ? Result<size_t>(*bodyErr_) : Result<size_t>(size_t{0});
        } else if (gone_) {
          end = Result<size_t>(Error("httpd: client disconnected"));
        } else if (ctx_.Done()) {
          end = Result<size_t>(ctx_.Err());
        } else if (onLoop_) {
          end = Result<size_t>(Error("httpd: request body not received yet"));
        }
        if (end || announce) break;
        cv_.Wait(mu_);
      }
    }
    if (end) return std::move(*end);
    auto self = shared_from_this();
    if (got > 0) {
      poster_->Post([owner = owner_, self, got] {
        if (auto o = owner.lock()) o->OnBodyRead(*self, got);
      });
      return got;
    }
    // The first read that has to wait tells the session (HTTP/1.1 answers "100 Continue" then).
    announce = false;
    poster_->Post([owner = owner_, self] {
      if (auto o = owner.lock()) o->OnBodyRead(*self, 0);
    });
  }
}

bool Exchange::Send(ResponsePart part) {
  uint64_t prev = 0;
  bool wait = part.wait;
  {
    MutexLock lk(mu_);
    if (gone_) return false;
    part.seq = ++sent_;
    if (wait) {
      prev = lastWaited_;
      lastWaited_ = part.seq;
    }
  }
  auto self = shared_from_this();
  Duration delay{};
  if (part.notBefore) delay = *part.notBefore - Clock::now();
  auto deliver = [owner = owner_, self, p = std::move(part)]() mutable {
    if (auto o = owner.lock()) {
      o->OnResponse(*self, std::move(p));
    } else {
      self->Abort();
    }
    self->posted_--;
  };
  posted_++;
  bool posted = delay > Duration::zero() ? poster_->PostAfter(delay, std::move(deliver))
                                         : poster_->Post(std::move(deliver));
  if (!posted) {
    posted_--;
    Abort();
    return false;
  }
  if (!wait) return true;
  {
    MutexLock lk(mu_);
    auto until = Clock::now() + stallTimeout_;
    while (done_ < prev && !gone_) {
      if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) break;
    }
    if (done_ >= prev || gone_) return !gone_;
  }
  // The client takes nothing: end the response rather than hold this thread for good.
  poster_->Post([owner = owner_, self] {
    if (auto o = owner.lock()) o->OnStalled(*self);
  });
  Abort();
  return false;
}

void Exchange::Push(ResponsePart part) {
  {
    MutexLock lk(mu_);
    if (gone_) return;
    part.seq = ++sent_;
  }
  part.wait = true;
  if (posted_.load() > 0) {
    // An earlier part is still on its way to the loop; this one goes after it.
    posted_++;
    bool posted = poster_->Post([owner = owner_, self = shared_from_this(), p = std::move(part)]() mutable {
      if (auto o = owner.lock()) {
        o->OnResponse(*self, std::move(p));
      } else {
        self->Abort();
      }
      self->posted_--;
    });
    if (!posted) {
      posted_--;
      Abort();
    }
    return;
  }
  if (auto o = owner_.lock()) {
    o->OnResponse(*this, std::move(part));
  } else {
    Abort();
  }
}

uint64_t Exchange::Untaken() const {
  MutexLock lk(mu_);
  return sent_ - std::min(done_, sent_);
}

void Exchange::Stall() {
  if (auto o = owner_.lock()) o->OnStalled(*this);
  Abort();
}

bool Exchange::Gone() const {
  MutexLock lk(mu_);
  return gone_;
}

void Exchange::PushBody(std::string_view data) {
  {
    MutexLock lk(mu_);
    if (bodyOff_ > 0 && bodyOff_ >= body_.size() / 2) {
      body_.erase(0, bodyOff_);
      bodyOff_ = 0;
    }
    body_.append(data);
  }
  cv_.NotifyAll();
}

void Exchange::EndBody(std::optional<Error> err) {
  {
    MutexLock lk(mu_);
    if (bodyEnded_) return;
    bodyEnded_ = true;
    bodyErr_ = std::move(err);
  }
  cv_.NotifyAll();
}

void Exchange::Completed(uint64_t seq) {
  {
    MutexLock lk(mu_);
    done_ = std::max(done_, seq);
  }
  cv_.NotifyAll();
}

void Exchange::Abort() {
  // The Context ends first, so a handler that learns the client is gone finds its Context ended too.
  cancel_();
  {
    MutexLock lk(mu_);
    if (gone_) return;
    gone_ = true;
  }
  cv_.NotifyAll();
}

// --- ExchangeWriter -------------------------------------------------------------------------------

void ExchangeWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status >= 200 && status <= 999 ? status : 500;
  sentHeader_ = header_;
}

bool ExchangeWriter::bodyAllowed() const { return status_ != 204 && status_ != 304; }

bool ExchangeWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (ex_.Gone()) return false;
  if (isHead_ || !bodyAllowed()) {
    dropped_ += data.size();
    return true;
  }
  buf_.append(data);
  if (buf_.size() >= kStreamAfter) return Flush();
  return true;
}

void ExchangeWriter::DelayReply(Duration d) {
  if (headSent_ || d <= Duration::zero()) return;
  auto at = Clock::now() + d;
  if (!notBefore_ || at > *notBefore_) notBefore_ = at;
}

bool ExchangeWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (headSent_ && buf_.empty()) return !ex_.Gone();
  // A held reply goes out whole when the handler returns.
  if (notBefore_) return !ex_.Gone();
  ResponsePart p;
  if (!headSent_) {
    p.head = true;
    p.status = status_;
    p.header = sentHeader_;
    p.noBody = isHead_ || !bodyAllowed();
    headSent_ = true;
  }
  p.data.swap(buf_);
  p.wait = !onLoop_;
  return ex_.Send(std::move(p));
}

std::shared_ptr<OpenResponse> ExchangeWriter::Detach() {
  if (detacher_ == nullptr || detached_ || notBefore_) return nullptr;
  auto open = detacher_->Detach();
  if (!open) return nullptr;
  Flush();
  detached_ = true;
  return open;
}

void ExchangeWriter::Finish(bool broken) {
  if (broken && !headSent_) {
    ex_.Send(PlainReply(500, "500 Internal Server Error\n", isHead_));
    return;
  }
  if (status_ == 0) WriteHeader(200);
  ResponsePart p;
  p.fin = true;
  p.broken = broken;
  if (!headSent_) {
    p.head = true;
    p.status = status_;
    p.header = sentHeader_;
    p.noBody = isHead_ || !bodyAllowed();
    headSent_ = true;
    if (bodyAllowed() && !sentHeader_.Has("Content-Length")) {
      if (!isHead_) {
        p.contentLength = buf_.size();
      } else if (dropped_ > 0) {
        p.contentLength = dropped_;
      }
    }
  }
  p.data.swap(buf_);
  p.notBefore = notBefore_;
  ex_.Send(std::move(p));
}

// --- WorkerPool -----------------------------------------------------------------------------------

WorkerPool::~WorkerPool() {
  // Stop waits for busy threads; after a bounded Stop that left some running, this is where they end.
  Stop(std::nullopt);
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  bool ok = true;
  worker* wake = nullptr;
  {
    MutexLock lk(mu_);
    reapLocked(ended);
    if (stopped_) {
      ok = false;
    } else if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
      wake->task = std::move(task);
      busy_++;
    } else if (threads_ >= max_) {
      ok = false;
    } else {
      auto w = std::make_unique<worker>();
      w->task = std::move(task);
      worker* raw = w.get();
      try {
        raw->thread = std::thread([this, raw] { run(raw); });
        all_.push_back(std::move(w));
        threads_++;
        busy_++;
      } catch (const std::system_error&) {
        ok = false;
      }
    }
  }
  if (wake != nullptr) wake->cv.NotifyOne();
  // Threads that ended on their own are joined here, outside the lock (they no longer touch the pool).
  for (auto& t : ended) t.join();
  return ok;
}

int WorkerPool::Busy() const {
  MutexLock lk(mu_);
  return busy_;
}

// Moves the threads of ended workers to `out` for joining outside the lock.
void WorkerPool::reapLocked(std::vector<std::thread>& out) {
  std::erase_if(all_, [&](std::unique_ptr<worker>& w) {
    if (!w->ended) return false;
    out.push_back(std::move(w->thread));
    return true;
  });
}

void WorkerPool::run(worker* w) {
  mu_.Lock();
  for (;;) {
    if (w->task) {
      auto t = std::move(w->task);
      w->task = nullptr;
      mu_.Unlock();
      t();
      t = nullptr;  // the task's captures die outside the lock
      mu_.Lock();
      busy_--;
    }
    if (stopped_) break;
    idle_.push_back(w);
    auto until = Clock::now() + kWorkerIdle;
    while (w->task == nullptr && !stopped_) {
      if (w->cv.WaitUntil(mu_, until) == std::cv_status::timeout) break;
    }
    if (!w->task) {
      std::erase(idle_, w);
      break;
    }
  }
  threads_--;
  w->ended = true;
  endedCv_.NotifyAll();
  mu_.Unlock();
}

int WorkerPool::Stop(std::optional<Clock::time_point> deadline) {
  std::vector<std::thread> ended;
  int left = 0;
  {
    MutexLock lk(mu_);
    stopped_ = true;
    for (worker* w : idle_) w->cv.NotifyOne();
    idle_.clear();
    while (threads_ > 0) {
      if (!deadline) {
        endedCv_.Wait(mu_);
      } else if (endedCv_.WaitUntil(mu_, *deadline) == std::cv_status::timeout) {
        break;
      }
    }
    reapLocked(ended);
    left = threads_;
  }
  for (auto& t : ended) t.join();
  return left;
}

// --- ServerCore -----------------------------------------------------------------------------------

namespace {

// Pieces an open response may have handed over and not yet seen taken before it drops new ones.
constexpr uint64_t kOpenBacklog = 4;

// The OpenResponse of an exchange: lives on its loop, counts as a handler of its connection and peer until
// it ends.
class openResponse final : public OpenResponse, public std::enable_shared_from_this<openResponse> {
 public:
  openResponse(std::shared_ptr<Exchange> ex, Duration stallTimeout, std::shared_ptr<PeerLoad> peers,
               std::string host, std::shared_ptr<ConnLoad> load)
      : ex_(std::move(ex)),
        stallTimeout_(stallTimeout),
        peers_(std::move(peers)),
        host_(std::move(host)),
        load_(std::move(load)) {}

  ~openResponse() override {
    reg_.Reset();
    if (!ended_) {
      // Nobody holds the response any more: end it (from whatever thread let it go, hence the post).
      ResponsePart p;
      p.fin = true;
      ex_->Send(std::move(p));
      ex_->Cancel();
      release();
    }
  }

  // The response ends with the exchange's Context: the client went away, End, or the server's shutdown.
  void Start() {
    reg_ = ex_->Ctx().OnCancel([weak = weak_from_this(), loop = ex_->Loop()] {
      loop->Post([weak] {
        if (auto self = weak.lock()) self->ended();
      });
    });
  }

  const std::shared_ptr<Poster>& Loop() const override { return ex_->Loop(); }

  Sent Send(std::string data) override {
    if (ended_ || ex_->Gone()) return Sent::kGone;
    if (ex_->Untaken() >= kOpenBacklog) {
      auto now = Clock::now();
      if (!droppingSince_) {
        droppingSince_ = now;
      } else if (now - *droppingSince_ >= stallTimeout_) {
        ex_->Stall();
        return Sent::kGone;
      }
      return Sent::kDropped;
    }
    droppingSince_.reset();
    ResponsePart p;
    p.data = std::move(data);
    ex_->Push(std::move(p));
    return Sent::kSent;
  }

  void OnEnd(std::function<void()> fn) override {
    if (ended_) {
      fn();
      return;
    }
    onEnd_.push_back(std::move(fn));
  }

  void End() override {
    if (ended_ || finSent_) return;
    finish();
    ex_->Cancel();
  }

 private:
  void finish() {
    finSent_ = true;
    ResponsePart p;
    p.fin = true;
    ex_->Push(std::move(p));
  }

  void ended() {
    if (ended_) return;
    // At the end of a shutdown's grace period the client is still there: the response ends cleanly.
    if (!finSent_ && !ex_->Gone()) finish();
    ended_ = true;
    release();
    auto fns = std::move(onEnd_);
    onEnd_.clear();
    for (auto& fn : fns) fn();
  }

  void release() {
    if (released_) return;
    released_ = true;
    ServerCore::Release(*peers_, host_, *load_);
  }

  const std::shared_ptr<Exchange> ex_;
  const Duration stallTimeout_;
  const std::shared_ptr<PeerLoad> peers_;
  const std::string host_;
  const std::shared_ptr<ConnLoad> load_;
  CancelRegistration reg_;
  std::vector<std::function<void()>> onEnd_;
  std::optional<Clock::time_point> droppingSince_;
  bool finSent_ = false;
  bool ended_ = false;
  bool released_ = false;
};

// The host part of a peer address, which the per-peer bound counts by.
std::string peerHost(const std::string& remoteAddr) {
  if (auto hp = SplitHostPort(remoteAddr)) return std::move(hp->host);
  return remoteAddr;
}

// Detach for a handler running on the loop: the open response takes a handler slot of its connection and
// peer, as a handler thread would.
class loopDetacher final : public Detacher {
 public:
  loopDetacher(ServerCore& core, const std::shared_ptr<Exchange>& ex, const Request& req,
               const std::shared_ptr<ConnLoad>& load)
      : core_(core), ex_(ex), req_(req), load_(load) {}

  std::shared_ptr<OpenResponse> Detach() override {
    std::string host = peerHost(req_.remoteAddr);
    if (!core_.Acquire(host, load_)) return nullptr;
    auto open = std::make_shared<openResponse>(ex_, core_.writeTimeout, core_.peers, std::move(host), load_);
    open->Start();
    return open;
  }

 private:
  ServerCore& core_;
  const std::shared_ptr<Exchange>& ex_;
  const Request& req_;
  const std::shared_ptr<ConnLoad>& load_;
};

// Runs `h` for `req` and ends the exchange's response and Context, unless the handler detached the
// response (which then ends on its own).
void serve(const Handler& h, const std::shared_ptr<Exchange>& ex, Request& req, bool onLoop,
           Detacher* detacher = nullptr) {
  req.ctx = ex->Ctx();
  req.body = ex.get();
  {
    ExchangeWriter w(*ex, req.method == "HEAD", onLoop, detacher);
    bool broken = false;
    try {
      h(w, req);
    } catch (const std::exception& e) {
      Logf("httpd: handler for {} {} failed: {}", req.method, req.path, e.what());
      broken = true;
    } catch (...) {
      Logf("httpd: handler for {} {} failed", req.method, req.path);
      broken = true;
    }
    if (w.Detached() && !broken) return;
    w.Finish(broken);
  }
  ex->Cancel();
}

}  // namespace

void ServerCore::ConnOpened() {
  MutexLock lk(openMu);
  open++;
}

void ServerCore::ConnClosed() {
  {
    MutexLock lk(openMu);
    open--;
  }
  openCv.NotifyAll();
}

bool ServerCore::Acquire(const std::string& host, const std::shared_ptr<ConnLoad>& load) {
  // Bounds per connection and per peer address, so that no single client can take the whole pool.
  MutexLock lk(peers->mu);
  int& n = peers->handlers[host];
  if (n >= maxHandlersPerPeer || load->handlers.load() >= maxHandlersPerConn) {
    if (n == 0) peers->handlers.erase(host);
    return false;
  }
  n++;
  load->handlers++;
  return true;
}

void ServerCore::Release(PeerLoad& peers, const std::string& host, ConnLoad& load) {
  MutexLock lk(peers.mu);
  auto it = peers.handlers.find(host);
  if (it != peers.handlers.end() && --it->second <= 0) peers.handlers.erase(it);
  load.handlers--;
}

bool ServerCore::Dispatch(const std::shared_ptr<Exchange>& ex, Request req, const std::shared_ptr<ConnLoad>& load) {
  if (runsInline && runsInline(req)) {
    ex->SetOnLoop();
    loopDetacher detacher(*this, ex, req, load);
    serve(*handler, ex, req, true, &detacher);
    return true;
  }
  std::string host = peerHost(req.remoteAddr);
  if (!Acquire(host, load)) return false;
  auto release = [peers = peers, host, load] { Release(*peers, host, *load); };
  bool ok = workers->Submit([h = handler, ex, req = std::move(req), release]() mutable {
    serve(*h, ex, req, false);
    release();
  });
  if (!ok) release();
  return ok;
}

// --- Small helpers --------------------------------------------------------------------------------

Result<std::pair<std::string, std::string>> ParseTarget(std::string_view t) {
  if (t == "*") return std::pair<std::string, std::string>{"*", ""};
  bool absolute = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFoldASCII(t.substr(0, scheme.size()), scheme)) {
      // Absolute form: drop scheme and authority.
      absolute = true;
      std::string_view rest = t.substr(scheme.size());
      size_t end = rest.find_first_of("/?");
      t = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      break;
    }
  }
  std::string_view raw, query;
  if (absolute && (t.empty() || t[0] == '?')) {
    raw = "/";
    if (!t.empty()) query = t.substr(1);
  } else {
    if (t.empty() || t[0] != '/') return Error("httpd: invalid request target");
    size_t q = t.find('?');
    raw = t.substr(0, q);
    if (q != std::string_view::npos) query = t.substr(q + 1);
  }
  auto path = PercentDecode(raw, false);
  if (!path) return Error("httpd: invalid request path");
  return std::pair<std::string, std::string>{std::move(*path), std::string(query)};
}

ResponsePart PlainReply(int status, std::string_view body, bool isHead) {
  ResponsePart p;
  p.head = true;
  p.fin = true;
  p.status = status;
  p.header.Set("Content-Type", "text/plain; charset=utf-8");
  p.header.Set("X-Content-Type-Options", "nosniff");
  p.noBody = isHead;
  p.contentLength = body.size();
  if (!isHead) p.data = std::string(body);
  return p;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

std::string CleanFieldValue(std::string_view value) {
  std::string v(value);
  for (char& c : v) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return v;
}

}  // namespace tarvik::httpd::detail
