// The track-change prefetcher: when a player changes its track, it waits for the burst of signals to settle
// (800 ms from the first), then prepares the cover and the lyrics of the new track — and of the tracks the
// NetEase play queue says come next — in the disk caches of the cover resolver and the lyrics fetcher, so
// that the phone's requests right after a change are answered from the caches. Its only output is cache
// entries and log lines.
//
// Threads: Run's own (the subscription and the burst loop), one per prefetch, and inside each one per
// cover, lyrics and next track. Run joins every prefetch it started before it returns; prefetches end
// with the Context given to Run, at the latest after their 30-second limit.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/mutex.h"
#include "desktop/desktop.h"
#include "music/cover.h"
#include "music/lyrics.h"
#include "music/queue_cache.h"

namespace tarvik::music {

class MediaWatcher {
 public:
  using NowFn = std::function<Clock::time_point()>;
  static constexpr Duration kBurst = std::chrono::milliseconds(800);
  static constexpr Duration kResubscribe = std::chrono::seconds(30);
  static constexpr Duration kPrefetchLimit = std::chrono::seconds(30);
  static constexpr Duration kClaimFor = std::chrono::minutes(10);
  static constexpr size_t kMaxSeen = 64;

  // `cover`, `lyrics` and `queue` may each be null (that part is skipped); all must outlive Run.
  MediaWatcher(desktop::Desktop* desk, CoverResolver* cover, LyricsFetcher* lyrics, QueueCache* queue,
               NowFn now = Clock::now);
  ~MediaWatcher();
  MediaWatcher(const MediaWatcher&) = delete;
  MediaWatcher& operator=(const MediaWatcher&) = delete;

  // Watches track changes until `ctx` ends: subscribes, handles events, and subscribes again 30 s after a
  // subscription fails or ends. Joins its prefetches before returning.
  void Run(const Context& ctx);

  // One subscription's events: each burst is handled 800 ms after its first event, once per player in it.
  void Loop(const Context& ctx, Channel<desktop::TrackEvent>& events);
  // Whether the track should be prefetched now: not when it was claimed less than 10 minutes ago. The
  // table of claims is cleared whole when it holds 64 tracks.
  bool Claim(const desktop::Media& m);

  // Tests replace the work for one player (Loop's output) with this.
  std::function<void(const Context&, const std::string& player)> prefetchHook;

 private:
  void start(const Context& ctx, const std::string& player);
  void prefetch(const Context& ctx, const std::string& player);
  void prefetchCover(const Context& ctx, const desktop::Media& m, const NcmHint& hint);
  void prefetchLyrics(const Context& ctx, const desktop::Media& m, const NcmHint& hint);
  void prefetchNext(const Context& ctx, const desktop::Media& m, const ncm::Track& t);
  void reap(bool all);

  desktop::Desktop* desk_;
  CoverResolver* cover_;
  LyricsFetcher* lyrics_;
  QueueCache* queue_;
  NowFn now_;

  Mutex mu_;
  std::map<std::string, Clock::time_point> seen_ GUARDED_BY(mu_);  // mediaKey → when claimed

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex tasksMu_;
  std::list<Task> tasks_ GUARDED_BY(tasksMu_);
};

}  // namespace tarvik::music
