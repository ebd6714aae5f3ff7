// The failure penalty: a table of recent authentication failures per client address, and the growing
// delay that a failing request sits out before its rejection (200 ms per failure in the current run, at
// most 2 s). A run of failures ends when an address stays quiet for more than 10 minutes. One instance is
// shared by the metrics routes and the enrollment route. The delay is only computed here: the reply is
// held back by the server (ResponseWriter::DelayReply), so a failing client holds no thread while it
// waits and never delays anyone else. The clock is injectable. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"

namespace tarvik::core {

class FailTracker {
 public:
  using NowFn = std::function<Clock::time_point()>;

  // The table holds at most this many addresses before it is pruned.
  static constexpr size_t kMaxEntries = 4096;
  // A failure further back than this starts a new run.
  static constexpr Duration kWindow = std::chrono::minutes(10);
  static constexpr Duration kStep = std::chrono::milliseconds(200);
  static constexpr Duration kMaxDelay = std::chrono::seconds(2);

  explicit FailTracker(NowFn now = Clock::now) : now_(std::move(now)) {}

  // Counts one failure of the client at `peerAddr` (keyed by its host part, or the whole text when it has
  // no port), logs "认证失败 #<count> 来自 <host> <path>", and returns the delay its rejection must sit
  // out: count x 200 ms, at most 2 s.
  Duration Penalize(std::string_view peerAddr, std::string_view path);

  // Number of addresses in the table.
  size_t Size() const;

 private:
  struct failRecord {
    int64_t count = 0;
    Clock::time_point last;
  };

  NowFn now_;
  mutable std::mutex mu_;  // guards fails_
  std::unordered_map<std::string, failRecord> fails_;
};

}  // namespace tarvik::core
