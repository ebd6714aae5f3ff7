/*
 * Answers from the play queue in memory and reads the store again only on a miss whose waiting
 * time has passed.
 */
#include "music/queue_cache.h"

#include "base/log.h"
#include "base/quote.h"

namespace tarvik::music {

QueueLookup QueueCache::Lookup(const Context& ctx, const desktop::Media& media) {
  if (media.title.empty()) return {};
  MutexLock lk(mu_);
  std::optional<size_t> at;
  if (q_) at = q_->Find(media.title, media.artist, media.album, media.lengthMs);
  if (!at && now_() > nextTry_) {
    Result<ncm::Queue> q = ncm::Load(ctx, "");
    // The wait counts from the end of the read, however long the scan took.
    Clock::time_point now = now_();
    if (!q) {
      // After a failure at minute 0, misses up to and including minute 5 return empty without a
      // read.
      nextTry_ = now + kAfterFailure;
      if (!complain_) {
        complain_ = true;
        Logf("[队列] 读不到网易云的播放队列，下一首预取关掉: {}", q.error());
      }
      return {};
    }
    q_ = std::move(*q);
    complain_ = false;
    nextTry_ = now + kAfterSuccess;
    Logf("[队列] 已读到 {} 首", q_->Tracks().size());
    at = q_->Find(media.title, media.artist, media.album, media.lengthMs);
  }
  if (!at) return {};
  // The reference points into the held queue, so it is used only while the lock is held.
  const ncm::Track& t = q_->Tracks()[*at];
  return {{t.songID, t.picURL}, q_->NextCandidates(*at)};
}

}  // namespace tarvik::music
