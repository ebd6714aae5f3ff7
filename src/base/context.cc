#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tarvik {
namespace detail {

struct CtxState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  ErrKind reason = ErrKind::kCanceled;
  std::optional<Clock::time_point> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextID = 1;
  // While callbacks run (outside the lock), the thread running them; Reset waits for it to finish.
  std::thread::id firing;
  CancelRegistration parentReg;  // propagation from the parent; reset when this state dies

  void cancel(ErrKind why) {
    std::map<unsigned long, std::function<void()>> fns;
    {
      std::lock_guard lk(mu);
      if (done.load()) return;
      reason = why;
      done.store(true);
      fns.swap(callbacks);
      firing = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    {
      std::lock_guard lk(mu);
      firing = std::thread::id();
    }
    cv.notify_all();
  }
};

}  // namespace detail

namespace {

using detail::CtxState;

// One thread for every deadline in the process. The queue is never destroyed, because contexts may be
// made on threads that outlive main and during static destruction; the thread belongs to a static owner
// that stops and joins it at exit. Deadlines added after that still end Done() and Check(), but no longer
// wake sleepers or run OnCancel callbacks: the process is ending.
class DeadlineQueue {
 public:
  static DeadlineQueue& Get() {
    static auto* q = new DeadlineQueue();
    return *q;
  }
  void Add(Clock::time_point when, const std::shared_ptr<CtxState>& st) {
    static Owner owner;  // started on the first deadline, stopped and joined at exit
    std::lock_guard lk(mu_);
    if (stopping_) return;
    bool earliest = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, st);
    if (earliest) cv_.notify_one();
  }

 private:
  struct Owner {
    Owner() : thread([] { Get().loop(); }) {}
    ~Owner() {
      {
        std::lock_guard lk(Get().mu_);
        Get().stopping_ = true;
      }
      Get().cv_.notify_one();
      thread.join();
    }
    std::thread thread;
  };

  DeadlineQueue() = default;
  void loop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // wait_until reads its time point again after waking: give it a copy, not a reference into the queue.
      Clock::time_point when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto it = queue_.begin();
      std::weak_ptr<CtxState> w = it->second;
      queue_.erase(it);
      lk.unlock();
      if (auto st = w.lock()) st->cancel(ErrKind::kDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;  // guards the two below
  bool stopping_ = false;
  std::multimap<Clock::time_point, std::weak_ptr<CtxState>> queue_;
  std::condition_variable cv_;
};

std::shared_ptr<CtxState> background() {
  static auto* st = new std::shared_ptr<CtxState>(std::make_shared<CtxState>());
  return *st;
}

// The child ends with the parent's reason when the parent ends. Only weak references cross, so a parent
// never keeps its children alive.
void linkToParent(const std::shared_ptr<CtxState>& st, const Context& parent) {
  std::weak_ptr<CtxState> w = st;
  st->parentReg = parent.OnCancel([w, p = std::weak_ptr<CtxState>(parent.State())] {
    auto s = w.lock();
    if (!s) return;
    auto ps = p.lock();
    s->cancel(ps ? ps->reason : ErrKind::kCanceled);
  });
}

}  // namespace

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    st_ = std::move(o.st_);
    id_ = o.id_;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (!st_) return;
  std::unique_lock lk(st_->mu);
  if (st_->callbacks.erase(id_) == 0) {
    // Already taken for running: wait until it finished, unless we are the thread running it.
    st_->cv.wait(lk, [&] {
      return st_->firing == std::thread::id() || st_->firing == std::this_thread::get_id();
    });
  }
  lk.unlock();
  st_.reset();
}

Context Context::Background() { return Context(background()); }

bool Context::Done() const {
  if (st_->done.load()) return true;
  return st_->deadline && Clock::now() >= *st_->deadline;
}

Error Context::Err() const {
  bool deadline = false;
  {
    std::lock_guard lk(st_->mu);
    deadline = st_->done ? st_->reason == ErrKind::kDeadlineExceeded : true;
  }
  if (deadline) return Error("context deadline exceeded", ErrKind::kDeadlineExceeded);
  return Error("context canceled", ErrKind::kCanceled);
}

Result<void> Context::Check() const {
  if (Done()) return Err();
  return Ok();
}

std::optional<Clock::time_point> Context::Deadline() const { return st_->deadline; }

bool Context::Sleep(Duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(st_->mu);
  st_->cv.wait_until(lk, until, [&] { return st_->done.load(); });
  if (st_->done.load()) return false;
  return !(st_->deadline && Clock::now() >= *st_->deadline && *st_->deadline <= until);
}

void Context::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->done.load(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->done.load()) {
      auto id = st_->nextID++;
      st_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(st_, id);
    }
  }
  fn();
  return {};
}

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto st = std::make_shared<CtxState>();
  auto pd = parent.Deadline();
  st->deadline = pd && *pd < deadline ? *pd : deadline;
  linkToParent(st, parent);
  DeadlineQueue::Get().Add(*st->deadline, st);
  std::weak_ptr<CtxState> w = st;
  return {Context(st), [w] {
            if (auto s = w.lock()) s->cancel(ErrKind::kCanceled);
          }};
}

CancelableContext WithCancel(const Context& parent) {
  auto st = std::make_shared<CtxState>();
  st->deadline = parent.Deadline();
  linkToParent(st, parent);
  std::weak_ptr<CtxState> w = st;
  return {Context(st), [w] {
            if (auto s = w.lock()) s->cancel(ErrKind::kCanceled);
          }};
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Context::Background(); }

}  // namespace tarvik
