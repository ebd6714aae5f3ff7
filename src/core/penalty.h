// The failure penalty: a table of recent authentication failures per client address, and the growing
// delay that a failing request sits out before its rejection (200 ms per failure in the current run, at
// most 2 s). A run of failures ends when an address stays quiet for more than 10 minutes. One instance is
// shared by the metrics routes and the enrollment route; its lock covers the table only, never the wait.
// The clock and the wait are injectable so tests run without sleeping. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"

namespace tarvik::core {

class failTracker {
 public:
  using NowFn = std::function<Clock::time_point()>;
  // Waits `d` or until `ctx` ends, whichever comes first.
  using WaitFn = std::function<void(const Context& ctx, Duration d)>;

  // The table holds at most this many addresses before it is pruned.
  static constexpr size_t kMaxEntries = 4096;
  // A failure further back than this starts a new run.
  static constexpr Duration kWindow = std::chrono::minutes(10);
  static constexpr Duration kStep = std::chrono::milliseconds(200);
  static constexpr Duration kMaxDelay = std::chrono::seconds(2);

  explicit failTracker(NowFn now = Clock::now, WaitFn wait = {});

  // Counts one failure of the client at `peerAddr` (keyed by its host part, or the whole text when it has
  // no port), logs "认证失败 #<count> 来自 <host> <path>", then holds the caller for count x 200 ms (at
  // most 2 s) or until `ctx` ends. Returns the delay that was imposed.
  Duration penalize(const Context& ctx, std::string_view peerAddr, std::string_view path);

  // Number of addresses in the table.
  size_t size() const;

 private:
  struct failRecord {
    int64_t count = 0;
    Clock::time_point last;
  };

  NowFn now_;
  WaitFn wait_;
  mutable std::mutex mu_;  // guards fails_
  std::unordered_map<std::string, failRecord> fails_;
};

}  // namespace tarvik::core
