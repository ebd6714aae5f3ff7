/*
 * Turns track-change events into filled cover and lyrics caches. Run subscribes and hands the
 * event channel to Loop, which gathers player names and calls start once for each name. start runs
 * prefetch on a thread of its own; prefetch reads what the player shows, claims the track and fans
 * out to the cover, the lyrics and the next tracks. These threads share the claim table and the
 * task list, each under its own mutex.
 */
#include "music/prefetch.h"

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/url.h"

namespace tarvik::music {
namespace {

// Runs every function on a thread of its own and waits for all of them.
void parallel(std::vector<std::function<void()>> fns) {
  std::vector<std::thread> threads;
  threads.reserve(fns.size());
  for (auto& fn : fns) threads.emplace_back(std::move(fn));
  // Joining before the return is what lets callers pass lambdas that capture their locals by
  // reference.
  for (auto& t : threads) t.join();
}

}  // namespace

MediaWatcher::MediaWatcher(desktop::Desktop* desk, CoverResolver* cover, LyricsFetcher* lyrics, QueueCache* queue,
                           NowFn now)
    : desk_(desk), cover_(cover), lyrics_(lyrics), queue_(queue), now_(std::move(now)) {}

MediaWatcher::~MediaWatcher() { reap(true); }

void MediaWatcher::Run(const Context& ctx) {
  for (;;) {
    auto w = desk_->WatchTracks(ctx);
    if (!w) {
      Logf("[预取] 订阅换曲失败，{} 后重试: {}", FormatDuration(kResubscribe), w.error());
    } else {
      Log("[预取] 已开始盯换曲：切歌时提前备好封面和歌词");
      Loop(ctx, (*w)->Events());
      // Gives up the ended subscription before the wait, not after it.
      w->reset();
    }
    if (!ctx.Sleep(kResubscribe)) break;
  }
  reap(true);
}

void MediaWatcher::Loop(const Context& ctx, Channel<desktop::TrackEvent>& events) {
  std::set<std::string> pending;
  std::optional<Clock::time_point> fire;  // the burst timer; stopped when empty
  for (;;) {
    auto got = events.ReceiveUntil(ctx, fire);
    switch (got.status) {
      case RecvStatus::kOk:
        pending.insert(std::move(got.value->player));
        // Only the first event sets the deadline, so a steady stream of events cannot postpone the
        // work: events at 0, 150 and 600 ms are all handled at 800.
        if (!fire) fire = Clock::now() + kBurst;
        break;
      case RecvStatus::kTimeout:
        for (const auto& p : pending) start(ctx, p);
        pending.clear();
        fire.reset();
        break;
      case RecvStatus::kCanceled:
      case RecvStatus::kClosed:
        // Players still pending are dropped here, without a prefetch.
        return;
    }
  }
}

bool MediaWatcher::Claim(const desktop::Media& m) {
  std::string key = MediaKey(m.title, m.artist, m.album, m.lengthMs);
  Clock::time_point now = now_();
  MutexLock l(mu_);
  // A refusal leaves the old time in place: claimed at minute 0 and refused at 9, a track is
  // granted again at 11. Check and entry share one lock, so two threads cannot both claim a track.
  if (auto it = seen_.find(key); it != seen_.end() && now - it->second < kClaimFor) return false;
  if (seen_.size() >= kMaxSeen) seen_.clear();
  seen_[key] = now;
  return true;
}

void MediaWatcher::start(const Context& ctx, const std::string& player) {
  // Reaping at each start keeps finished threads from piling up during a long run.
  reap(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The context and the name are copied because start returns while the thread is still running.
  std::thread t([this, ctx, player, done] {
    if (prefetchHook) {
      prefetchHook(ctx, player);
    } else {
      prefetch(ctx, player);
    }
    *done = true;
  });
  MutexLock l(tasksMu_);
  tasks_.push_back(Task{std::move(t), std::move(done)});
}

// Joins finished prefetches (all of them, waiting, when `all`).
void MediaWatcher::reap(bool all) {
  std::list<Task> finished;
  {
    // The lock covers only the move to the local list; the joins come after it, so a slow prefetch
    // does not block the task list.
    MutexLock l(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (all || it->done->load()) {
        // The iterator steps on before the splice, since the moved node then belongs to the other
        // list.
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.thread.join();
}

void MediaWatcher::prefetch(const Context& ctx, const std::string& player) {
  auto m = desk_->PlayerMedia(ctx, player);
  // Claim comes last, so a stopped player or an empty title does not use up the track's claim.
  if (!m || m->title.empty() || m->status == "Stopped" || !Claim(*m)) return;
  auto limited = WithTimeout(ctx, kPrefetchLimit);
  const Context& c = limited.ctx;
  QueueLookup q;
  if (queue_ != nullptr) q = queue_->Lookup(c, *m);
  std::vector<std::function<void()>> work;
  work.emplace_back([&] { prefetchCover(c, *m, q.hint); });
  work.emplace_back([&] { prefetchLyrics(c, *m, q.hint); });
  // The track is copied into each lambda because the loop variable ends with its iteration; the
  // other captures live until parallel returns.
  for (const auto& t : q.next) work.emplace_back([&, t] { prefetchNext(c, *m, t); });
  parallel(std::move(work));
  limited.cancel();
}

void MediaWatcher::prefetchCover(const Context& ctx, const desktop::Media& m, const NcmHint& hint) {
  if (cover_ == nullptr || m.artURL.empty()) return;
  auto u = ParseURL(m.artURL);
  // Only a local picture goes on, as the resolver is given a file path.
  if (!u || u->scheme != "file") return;
  (void)cover_->ResolveHinted(ctx, m, u->path, hint);
}

void MediaWatcher::prefetchLyrics(const Context& ctx, const desktop::Media& m, const NcmHint& hint) {
  if (lyrics_ == nullptr) return;
  if (lyrics_->Peek(m.title, m.artist, m.album, m.lengthMs)) return;
  LyricsResult r = lyrics_->GetHinted(ctx, hint, m.title, m.artist, m.album, m.lengthMs);
  if (r.kind == kLyricsNone && r.certain) {
    Logf("[歌词] 《{}》两个源都没有", m.title);
  } else if (r.kind == kLyricsNone) {
    Logf("[歌词] 《{}》这次没问到（超时或断网），不记负缓存", m.title);
  } else {
    Logf("[歌词] 《{}》已备好（{}，来自 {}）", m.title, r.kind, r.source);
  }
}

void MediaWatcher::prefetchNext(const Context& ctx, const desktop::Media& m, const ncm::Track& t) {
  desktop::Media next;
  next.player = m.player;
  next.playerName = m.playerName;
  next.title = t.title;
  next.artist = t.artist;
  next.album = t.album;
  next.lengthMs = t.durationMs;
  NcmHint hint{t.songID, t.picURL};
  parallel({
      [&] {
        // The path is empty because a queued track has no local picture from the player yet.
        if (cover_ != nullptr && !t.picURL.empty()) (void)cover_->ResolveHinted(ctx, next, "", hint);
      },
      [&] {
        if (lyrics_ == nullptr || lyrics_->Peek(t.title, t.artist, t.album, t.durationMs)) return;
        LyricsResult r = lyrics_->GetHinted(ctx, hint, t.title, t.artist, t.album, t.durationMs);
        if (r.kind != kLyricsNone) Logf("[预取] 下一首《{}》的词也备好了（{}）", t.title, r.source);
      },
  });
}

}  // namespace tarvik::music
