// Context: cancellation plus an optional deadline, passed to every blocking operation (HTTP client calls,
// D-Bus calls, sleeps, waits on channels). A Context is a cheap handle to shared state; copies see the same
// cancellation. Derived contexts end when their parent ends; WithoutCancel keeps the parent's values (there
// are none yet) but not its cancellation or deadline. All operations are thread-safe.
//
// Deadlines are enforced by one process-wide timer thread, started on first use and stopped and joined
// when the process exits, so that callbacks registered with OnCancel also run when a deadline passes
// (libcurl and GDBus cancellation hook in there).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"

namespace tarvik {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct CtxState;
}

// Unregisters an OnCancel callback when destroyed (or on Reset). After Reset returns, the callback is
// neither running nor going to run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::CtxState> st, unsigned long id) : st_(std::move(st)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::CtxState> st_;
  unsigned long id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Why it ended: kind kCanceled ("context canceled") or kDeadlineExceeded ("context deadline exceeded").
  // Requires: Done().
  Error Err() const;
  // Ok while the context is live, else Err().
  Result<void> Check() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for `d`. Returns true when the whole time passed, false when the context ended first.
  bool Sleep(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has). `fn` runs on the
  // cancelling thread or the timer thread and must not block. Keep the registration alive while `fn` may
  // be needed; destroying it unregisters.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Internal: the shared state.
  explicit Context(std::shared_ptr<detail::CtxState> st) : st_(std::move(st)) {}
  const std::shared_ptr<detail::CtxState>& State() const { return st_; }

 private:
  std::shared_ptr<detail::CtxState> st_;
};

// Ends the context it belongs to; calling it again does nothing. Safe to copy and call from any thread.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when `parent` ends or when its own cancel is called.
CancelableContext WithCancel(const Context& parent);
// A child that also ends after `timeout` (or at the parent's deadline, whichever comes first).
CancelableContext WithTimeout(const Context& parent, Duration timeout);
CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);
// A context that never ends through `parent` (no cancellation, no deadline).
Context WithoutCancel(const Context& parent);

}  // namespace tarvik
