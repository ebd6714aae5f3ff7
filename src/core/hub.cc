#include "core/hub.h"

#include <algorithm>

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

class Hub::Subscription {
 public:
  Subscription(bool fast, Deliver deliver, std::shared_ptr<loopGroup> group)
      : fast(fast), deliver(std::move(deliver)), group(std::move(group)) {}
  const bool fast;
  const Deliver deliver;
  const std::shared_ptr<loopGroup> group;
};

struct Hub::loopGroup {
  explicit loopGroup(const std::shared_ptr<httpd::Poster>& l) : key(l.get()), loop(l) {}
  const httpd::Poster* const key;
  // Weak: the loop's queue holds this group while a delivery waits, and the hub keeps no loop alive.
  const std::weak_ptr<httpd::Poster> loop;
  Subscribers count;  // guarded by the hub's mu_
  Mutex mu;
  std::vector<std::shared_ptr<Subscription>> subs GUARDED_BY(mu);
  // The loop's copy of `subs` while it delivers (loop thread only), kept for its capacity.
  std::vector<std::shared_ptr<Subscription>> delivering;

  // Runs on the loop: hands the frames to every subscriber of their tier. The list is copied first, so
  // a delivery may subscribe or unsubscribe.
  void deliver(const Frame& fast, const Frame& slow) EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      delivering.assign(subs.begin(), subs.end());
    }
    for (const auto& s : delivering) {
      const Frame& f = s->fast ? fast : slow;
      if (f) s->deliver(f);
    }
    delivering.clear();
  }
};

Hub::~Hub() {
  MutexLock lk(mu_);
  for (const auto& [key, g] : loops_) {
    MutexLock gl(g->mu);
    g->subs.clear();  // a subscription and its group hold each other until unsubscribed
  }
}

std::shared_ptr<Hub::Subscription> Hub::Subscribe(bool fast, std::shared_ptr<httpd::Poster> loop, Deliver deliver) {
  std::shared_ptr<Subscription> s;
  {
    MutexLock lk(mu_);
    auto& g = loops_[loop.get()];
    if (!g) g = std::make_shared<loopGroup>(loop);
    bool tier = fast && FastEnabled();
    s = std::make_shared<Subscription>(tier, std::move(deliver), g);
    (tier ? g->count.fast : g->count.slow)++;
    (tier ? count_.fast : count_.slow)++;
    MutexLock glk(g->mu);
    g->subs.push_back(s);
  }
  notify();
  return s;
}

void Hub::Unsubscribe(const std::shared_ptr<Subscription>& s) {
  if (!s) return;
  {
    MutexLock lk(mu_);
    auto& g = s->group;
    {
      MutexLock glk(g->mu);
      auto it = std::find(g->subs.begin(), g->subs.end(), s);
      if (it == g->subs.end()) return;
      g->subs.erase(it);
    }
    (s->fast ? g->count.fast : g->count.slow)--;
    (s->fast ? count_.fast : count_.slow)--;
    if (g->count.fast + g->count.slow == 0) loops_.erase(g->key);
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
  if (count_.fast > 0) return fast_;
  return count_.slow > 0 ? slow_ : idle_;
}

Hub::Subscribers Hub::CountSubscribers() {
  MutexLock lk(mu_);
  return count_;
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
  for (const auto& [key, g] : loops_) {
    bool fast = g->count.fast > 0, slow = slowDue && g->count.slow > 0;
    if (!fast && !slow) continue;
    if (fast && !fastTried) {
      fastFrame = tierFrame(true);
      fastTried = true;
    }
    if (slow && !slowTried) {
      slowFrame = tierFrame(false);
      slowTried = true;
    }
    // A loop that has stopped (or gone) takes nothing; its subscribers leave with their connections.
    if (auto l = g->loop.lock()) {
      (void)l->Post([g, f = fast ? fastFrame : nullptr, s = slow ? slowFrame : nullptr] { g->deliver(f, s); });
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
