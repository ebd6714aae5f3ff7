// Channel<T>: a bounded queue between threads. Senders never block: TrySend drops the value when the queue
// is full (the hub's frame queues of 4 and its wake signal of 1, the track-event queues). Receivers wait
// for a value, the channel's close, the end of a Context, or a timeout. Thread-safe: `mu_` guards the queue
// and the closed flag.
#pragma once

#include <deque>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"

namespace tarvik {

enum class RecvStatus { kOk, kClosed, kCanceled, kTimeout };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set when status is kOk
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v` unless the channel is full or closed; returns whether it was queued.
  bool TrySend(T v) EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.NotifyOne();
    return true;
  }

  // After Close, sends fail; receivers drain what is queued and then see kClosed.
  void Close() EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  // Takes the next value without waiting.
  std::optional<T> TryReceive() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  // Waits for a value until `ctx` ends or, when given, `timeout` passes.
  Received<T> Receive(const Context& ctx, std::optional<Duration> timeout = std::nullopt) EXCLUDES(mu_) {
    std::optional<Clock::time_point> until;
    if (timeout) until = Clock::now() + *timeout;
    return ReceiveUntil(ctx, until);
  }

  Received<T> ReceiveUntil(const Context& ctx, std::optional<Clock::time_point> until) EXCLUDES(mu_) {
    auto reg = ctx.OnCancel([this] {
      // Taking the lock orders the wake-up after the receiver's check of ctx.Done().
      MutexLock lk(mu_);
      cv_.NotifyAll();
    });
    MutexLock lk(mu_);
    for (;;) {
      if (!q_.empty()) {
        T v = std::move(q_.front());
        q_.pop_front();
        return {RecvStatus::kOk, std::move(v)};
      }
      if (closed_) return {RecvStatus::kClosed, std::nullopt};
      if (ctx.Done()) return {RecvStatus::kCanceled, std::nullopt};
      if (until) {
        if (Clock::now() >= *until) return {RecvStatus::kTimeout, std::nullopt};
        cv_.WaitUntil(mu_, *until);
      } else {
        cv_.Wait(mu_);
      }
    }
  }

  size_t Size() const EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvik
