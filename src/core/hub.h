// The metrics hub: one sampling loop for the whole process that asks the collector for the groups due on
// each tick and fans the sample out to every stream subscriber, encoded once per cadence tier. Phones on
// the local network get the fast tier, others the slow one; with nobody listening the loop idles.
// Each tier's frame is encoded at most once per published sample (by the publish that sends it, else by
// the first snapshot of the tier), and streams and snapshots share that text.
// Subscribers live on event loops (the server's network loops): each tick the hub posts its frames once to
// every loop that has subscribers due, and that loop hands them to each of its own. Nothing waits on a
// subscriber: a slow one is dealt with by its own delivery.
// Thread-safe: `mu_` guards the subscriber tables, the latest sample, its encoded frames and the ready flag
// (frames are encoded while it is held); a loop's own list of subscribers also has the lock of its group,
// taken after `mu_` when both are held. The per-group last-sampled times belong to the loop thread alone.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/mutex.h"
#include "collect/collector.h"
#include "collect/metrics.h"
#include "http/message.h"

namespace tarvik::core {

// One encoded frame, shared read-only by all subscribers of a tier.
using Frame = std::shared_ptr<const std::string>;
// Takes one frame, on its subscriber's loop.
using Deliver = std::function<void(const Frame&)>;

// The due table: each group's period in beats of the fast cadence, in table order.
struct DueEntry {
  collect::Group group;
  int multiplier;
};
inline constexpr std::array<DueEntry, 8> kDueTable{{{collect::GroupCPU, 1},
                                                    {collect::GroupMem, 2},
                                                    {collect::GroupDisk, 2},
                                                    {collect::GroupNet, 2},
                                                    {collect::GroupGPU, 2},
                                                    {collect::GroupMounts, 8},
                                                    {collect::GroupBattery, 8},
                                                    {collect::GroupHost, 8}}};

// The groups of kDueTable whose last sample (`last[i]`) lies at least base × multiplier − slack before `t`.
collect::Group DueGroups(Clock::time_point t, const std::array<Clock::time_point, 8>& last, Duration base,
                         Duration slack);

class Hub {
 public:
  using NowFn = std::function<Clock::time_point()>;

  // `fast` is used only when it is above zero and shorter than `slow`; otherwise the hub has one cadence.
  // Idle cadence: 30 s, or `slow` when that is longer. `now` gives the sample times that decide which
  // groups and which tiers are due (tests step it by hand); the loop's pacing uses the real clock.
  // Requires: slow > 0.
  Hub(std::unique_ptr<collect::Sampler> col, Duration fast, Duration slow, NowFn now = Clock::now);
  // Subscriptions still open when the hub goes get no more frames and hold nothing of it.
  ~Hub();

  // The sampling loop; returns when `ctx` ends.
  void Run(const Context& ctx);

  // True when the fast tier exists (fast < slow).
  bool FastEnabled() const { return fast_ < slow_; }
  Duration Fast() const { return fast_; }
  Duration Slow() const { return slow_; }
  Duration Idle() const { return idle_; }

  class Subscription;
  // A new subscriber on `loop`: from the next tick on, `deliver` runs there with each frame of its tier
  // (fast only when `fast` is true and the fast tier exists) until Unsubscribe. Wakes the sampling loop.
  std::shared_ptr<Subscription> Subscribe(bool fast, std::shared_ptr<httpd::Poster> loop, Deliver deliver)
      EXCLUDES(mu_);
  // Removes the subscriber (a delivery already posted may still reach it) and wakes the loop.
  void Unsubscribe(const std::shared_ptr<Subscription>& s) EXCLUDES(mu_);
  // The encoded latest sample for the tier, or nothing before the first publish. Until the next publish,
  // every call for a tier returns the same frame (the one its subscribers got).
  std::optional<Frame> Snapshot(bool fast) EXCLUDES(mu_);
  // The current loop period: fast with a fast subscriber, slow with any subscriber, else idle.
  Duration BaseInterval() EXCLUDES(mu_);
  // How many subscribers each tier has now.
  struct Subscribers {
    size_t fast = 0;
    size_t slow = 0;
  };
  Subscribers CountSubscribers() EXCLUDES(mu_);

 private:
  void notify();
  // Stores the sample and sends the frames; returns whether a slow frame was due.
  bool publish(collect::Metrics m, Clock::time_point t, Clock::time_point lastSlow) EXCLUDES(mu_);
  // The latest sample encoded for the tier: the cached frame, else a new one (then cached). Null when the
  // sample cannot be encoded.
  Frame tierFrame(bool fast) REQUIRES(mu_);
  // The latest sample encoded with the cadence as its interval; the sample itself is left as it was.
  Frame frame(Duration cadence) REQUIRES(mu_);

  std::unique_ptr<collect::Sampler> col_;
  const NowFn now_;
  const Duration slow_;
  const Duration fast_;
  const Duration idle_;
  Channel<bool> wake_{1};

  Mutex mu_;
  struct loopGroup;
  // The subscribers of each loop, by the loop's address; a group is dropped with its last subscriber.
  std::map<const httpd::Poster*, std::shared_ptr<loopGroup>> loops_ GUARDED_BY(mu_);
  Subscribers count_ GUARDED_BY(mu_);
  collect::Metrics last_ GUARDED_BY(mu_);
  std::array<Frame, 2> encoded_ GUARDED_BY(mu_);  // last_ encoded: [0] slow tier, [1] fast; null: not yet
  bool ready_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvik::core
