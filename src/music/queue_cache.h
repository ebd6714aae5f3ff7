// The NetEase Cloud Music play queue as the prefetcher sees it: the last queue read from the client's
// IndexedDB store (ncm/queue.h), kept in memory, and the rule for when to read the store again. A lookup
// reads the store only when the playing track is not in the queue held, and then at most once per 30 s
// after a good read and once per 5 min after a failed one; a run of failed reads is logged once. One
// mutex is held for a whole lookup, store read included, so reads never overlap and concurrent callers
// wait for each other. Thread-safe. The clock is injectable for tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "desktop/desktop.h"
#include "music/media_key.h"
#include "ncm/queue.h"

namespace tarvik::music {

// What the queue knows about the playing track.
struct QueueLookup {
  NcmHint hint;                  // song id 0 and no picture address when the track is not in the queue
  std::vector<ncm::Track> next;  // the 0 to 2 tracks that may play after it (Queue::NextCandidates)
};

class QueueCache {
 public:
  using NowFn = std::function<Clock::time_point()>;

  // How long after a read the store is not read again.
  static constexpr Duration kAfterSuccess = std::chrono::seconds(30);
  static constexpr Duration kAfterFailure = std::chrono::minutes(5);

  // An empty cache: the first lookup reads the store at once. `now` is a monotonic clock.
  explicit QueueCache(NowFn now = Clock::now) : now_(std::move(now)) {}
  QueueCache(const QueueCache&) = delete;
  QueueCache& operator=(const QueueCache&) = delete;

  // The hint and next tracks of `media` (matched by title, artist, album and length, see Queue::Find).
  // Nothing for an empty title. When the track is not in the queue held and the wait since the last read
  // has passed, reads the store of the user's configuration directory (ncm::Load) under `ctx`: a good
  // read replaces the queue ("[队列] 已读到 <n> 首") and the track is looked up again; a failed one keeps
  // the old queue and gives nothing, and the first failure of a run logs
  // "[队列] 读不到网易云的播放队列，下一首预取关掉: <error>". A missing cache (none was built) is the
  // caller's to handle: it means no hint and no next tracks.
  QueueLookup Lookup(const Context& ctx, const desktop::Media& media);

 private:
  NowFn now_;
  Mutex mu_;
  std::optional<ncm::Queue> q_ GUARDED_BY(mu_);  // the last queue read
  // Before this time no read is tried; the lowest time point, so that the first lookup reads.
  Clock::time_point nextTry_ GUARDED_BY(mu_) = Clock::time_point::min();
  bool complain_ GUARDED_BY(mu_) = false;  // a failed read was logged and no read has succeeded since
};

}  // namespace tarvik::music
