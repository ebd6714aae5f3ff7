// A metrics sampler for tests of the hub and the metrics routes. Each call is numbered from 1 and returns
// an otherwise empty record whose "ts" is that number, so a frame tells which sample it carries. It records
// the group mask of every call, can fail chosen calls, and can hold calls back so a test decides
// when the next sample completes. Thread-safe: the hub's loop calls it while the test inspects it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "collect/collector.h"

namespace tarvik::testing {

class FakeSampler : public collect::Sampler {
 public:
  ~FakeSampler() override { Open(); }

  Result<collect::Metrics> Sample(collect::Instant, collect::Group mask) override {
    std::unique_lock lk(mu_);
    int n = ++calls_;
    masks_.push_back(mask);
    cv_.notify_all();
    cv_.wait(lk, [&] { return n <= allowed_; });
    if (failing_.count(n)) return Error("fake: sample failed");
    collect::Metrics m;
    m.ts = n;
    return m;
  }

  // Calls after the first `n` wait until Allow raises the limit again or Open removes it.
  void Allow(int n) {
    std::lock_guard lk(mu_);
    allowed_ = n;
    cv_.notify_all();
  }
  void Open() { Allow(std::numeric_limits<int>::max()); }
  // Call number `n` returns an error.
  void Fail(int n) {
    std::lock_guard lk(mu_);
    failing_.insert(n);
  }

  int Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<collect::Group> Masks() const {
    std::lock_guard lk(mu_);
    return masks_;
  }
  // Waits until at least `n` calls have started; false when `timeout` passes first.
  bool WaitCalls(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int allowed_ = std::numeric_limits<int>::max();
  std::set<int> failing_;
  std::vector<collect::Group> masks_;
};

}  // namespace tarvik::testing
