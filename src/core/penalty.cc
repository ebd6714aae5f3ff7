/*
 * Counts failures per host under one lock and turns the count into a reply delay; the logging and
 * the arithmetic run after the lock is released.
 */
#include "core/penalty.h"

#include <algorithm>

#include "base/log.h"
#include "base/netaddr.h"

namespace tarvik::core {

Duration FailTracker::Penalize(std::string_view peerAddr, std::string_view path) {
  std::string key(peerAddr);
  if (auto hp = SplitHostPort(peerAddr)) key = hp->host;

  int64_t count = 1;
  {
    auto now = now_();
    std::lock_guard lock(mu_);
    if (fails_.size() >= kMaxEntries) {
      std::erase_if(fails_, [&](const auto& kv) { return now - kv.second.last > kWindow; });
      // Still full: many addresses failing at once; forget them all rather than grow without bound.
      if (fails_.size() >= kMaxEntries) fails_.clear();
    }
    failRecord& rec = fails_[key];
    if (rec.count > 0 && now - rec.last <= kWindow) count = rec.count + 1;
    rec.count = count;
    rec.last = now;
  }

  Logf("认证失败 #{} 来自 {} {}", count, key, path);
  // Capping the count at 2 s / 200 ms = 10 before multiplying keeps a long run from overflowing; a
  // count of 3 gives 600 ms.
  return std::min<Duration>(kStep * std::min<int64_t>(count, kMaxDelay / kStep), kMaxDelay);
}

size_t FailTracker::Size() const {
  std::lock_guard lock(mu_);
  return fails_.size();
}

}  // namespace tarvik::core
