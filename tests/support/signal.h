// A number that test threads and the code under test hand each other: one side sets it, the other waits
// until it reaches a value. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvik::testing {

class Signal {
 public:
  void Set(int v) {
    std::lock_guard lk(mu_);
    value_ = v;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard lk(mu_);
    return value_;
  }
  // Waits until the value is at least `v`; false when `d` passes first.
  template <class Rep, class Period>
  bool WaitFor(int v, std::chrono::duration<Rep, Period> d) {
    return WaitFor(v, d, [] { return false; });
  }
  // The same, also ending (with true) once `stop()` holds when the value changes or the wait ends.
  template <class Rep, class Period, class Stop>
  bool WaitFor(int v, std::chrono::duration<Rep, Period> d, Stop stop) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return value_ >= v || stop(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int value_ = 0;
};

}  // namespace tarvik::testing
