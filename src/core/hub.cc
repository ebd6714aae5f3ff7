#include "core/hub.h"

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"

namespace tarvik::core {

using namespace std::chrono_literals;

collect::Group DueGroups(Clock::time_point t, const std::array<Clock::time_point, 8>& last, Duration base,
                         Duration slack) {
  collect::Group mask = 0;
  for (size_t i = 0; i < kDueTable.size(); i++) {
    if (t - last[i] >= base * kDueTable[i].multiplier - slack) mask |= kDueTable[i].group;
  }
  return mask;
}

Hub::Hub(std::unique_ptr<collect::Sampler> col, Duration fast, Duration slow, NowFn now)
    : col_(std::move(col)),
      now_(std::move(now)),
      slow_(slow),
      fast_(fast > Duration::zero() && fast < slow ? fast : slow),
      idle_(slow > Duration(30s) ? slow : Duration(30s)) {}

void Hub::Run(const Context& ctx) {
  // Warm-up: seeds the collector's rate baselines; not published.
  Clock::time_point start = now_();
  if (auto warm = col_->Sample(collect::Instant{start, std::chrono::system_clock::now()}, collect::GroupAll);
      !warm) {
    Logf("预热采样失败: {}", warm.error());
  }
  std::array<Clock::time_point, 8> lastSampled;
  lastSampled.fill(start);
  Clock::time_point lastSlow = start;

  Duration d = std::min(slow_, BaseInterval());
  Clock::time_point nextTick = Clock::now() + d;
  for (;;) {
    auto got = wake_.ReceiveUntil(ctx, nextTick);
    if (got.status == RecvStatus::kCanceled || got.status == RecvStatus::kClosed) return;
    if (got.status == RecvStatus::kTimeout) {
      // A ticker fires at multiples of its period; ticks missed while sampling are dropped.
      for (auto real = Clock::now(); nextTick <= real;) nextTick += d;
      Clock::time_point t = now_();
      collect::Group mask = DueGroups(t, lastSampled, fast_, d / 4);
      auto sample = col_->Sample(collect::Instant{t, std::chrono::system_clock::now()}, mask);
      if (!sample) {
        Logf("采样失败: {}", sample.error());
        continue;
      }
      for (size_t i = 0; i < kDueTable.size(); i++) {
        if (mask & kDueTable[i].group) lastSampled[i] = t;
      }
      if (publish(std::move(*sample), t, lastSlow)) lastSlow = t;
    }
    Duration nd = BaseInterval();
    if (nd != d) {
      d = nd;
      nextTick = Clock::now() + d;
    }
  }
}

std::shared_ptr<FrameQueue> Hub::Subscribe(bool fast) {
  auto q = std::make_shared<FrameQueue>(kFrameQueueCap);
  {
    MutexLock lk(mu_);
    subs_[q] = fast && FastEnabled();
  }
  notify();
  return q;
}

void Hub::Unsubscribe(const std::shared_ptr<FrameQueue>& q) {
  {
    MutexLock lk(mu_);
    subs_.erase(q);
  }
  notify();
}

std::optional<Frame> Hub::Snapshot(bool fast) {
  MutexLock lk(mu_);
  if (!ready_) return std::nullopt;
  Frame f = tierFrame(fast);
  if (!f) return std::nullopt;
  return f;
}

Duration Hub::BaseInterval() {
  MutexLock lk(mu_);
  bool any = !subs_.empty();
  for (const auto& [q, fast] : subs_) {
    if (fast) return fast_;
  }
  return any ? slow_ : idle_;
}

Hub::Subscribers Hub::CountSubscribers() {
  MutexLock lk(mu_);
  Subscribers n;
  for (const auto& [q, fast] : subs_) (fast ? n.fast : n.slow)++;
  return n;
}

void Hub::notify() { wake_.TrySend(true); }

bool Hub::publish(collect::Metrics m, Clock::time_point t, Clock::time_point lastSlow) {
  MutexLock lk(mu_);
  last_ = std::move(m);
  encoded_ = {};
  ready_ = true;
  // Seven eighths of the slow cadence, so that tick jitter never skips a slow frame.
  bool slowDue = t - lastSlow >= slow_ - slow_ / 8;
  Frame fastFrame, slowFrame;
  bool fastTried = false, slowTried = false;
  for (const auto& [q, fast] : subs_) {
    if (fast) {
      if (!fastTried) {
        fastFrame = tierFrame(true);
        fastTried = true;
      }
      if (fastFrame) q->TrySend(fastFrame);
    } else if (slowDue) {
      if (!slowTried) {
        slowFrame = tierFrame(false);
        slowTried = true;
      }
      if (slowFrame) q->TrySend(slowFrame);
    }
  }
  return slowDue;
}

Frame Hub::tierFrame(bool fast) {
  // Without a fast tier both tiers have the slow cadence and share one frame.
  bool useFast = fast && FastEnabled();
  Frame& f = encoded_[useFast ? 1 : 0];
  if (!f) f = frame(useFast ? fast_ : slow_);
  return f;
}

Frame Hub::frame(Duration cadence) {
  // The interval is set on the record itself for the encoding and put back afterwards: a copy of the
  // record would copy every list and text in it once per frame.
  int64_t kept = last_.intervalMs;
  last_.intervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(cadence).count();
  auto text = json::Marshal(last_);
  last_.intervalMs = kept;
  if (!text) {
    Logf("序列化失败: {}", text.error());
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*text));
}

}  // namespace tarvik::core
