// The hub: the due table as a pure function, the cadences derived from the options, and the sampling loop
// over a fake sampler at short cadences (ratios and orderings are asserted, never exact timings).
#include "core/hub.h"

#include <gtest/gtest.h>

#include <atomic>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_sampler.h"
#include "tests/support/log_capture.h"

namespace tarvik::core {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FakeSampler;

// The integer after "<key>": in a frame, or -1 when the key is missing.
int64_t field(const std::string& frame, std::string_view key) {
  std::string k = "\"" + std::string(key) + "\":";
  size_t at = frame.find(k);
  return at == std::string::npos ? -1 : std::stoll(frame.substr(at + k.size()));
}

// Polls `pred` until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, Duration timeout = 10s) {
  auto until = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// --- The due table ------------------------------------------------------------------------------

// The masks of `ticks` ticks `period` apart, fed back into the last-sampled table the way the loop does.
// Ticks alternate between `jitter` late and `jitter` early, as a loaded machine delivers them.
std::vector<collect::Group> beats(Duration fast, Duration period, int ticks, Duration jitter) {
  auto start = Clock::time_point() + 1h;
  std::array<Clock::time_point, 8> last;
  last.fill(start);
  std::vector<collect::Group> out;
  for (int k = 1; k <= ticks; k++) {
    auto t = start + k * period + (k % 2 ? jitter : -jitter);
    collect::Group mask = DueGroups(t, last, fast, period / 4);
    for (size_t i = 0; i < kDueTable.size(); i++) {
      if (mask & kDueTable[i].group) last[i] = t;
    }
    out.push_back(mask);
  }
  return out;
}

TEST(DueGroups, GroupsFallDueOnTheirBeats) {
  using namespace collect;
  const Group every2 = GroupMem | GroupDisk | GroupNet | GroupGPU;
  const Group every8 = GroupMounts | GroupBattery | GroupHost;
  struct tc {
    const char* name;
    Duration fast, period;
    int cpuEvery, x2Every, x8Every;  // in ticks
  };
  const tc cases[] = {
      {"fast subscribers", 250ms, 250ms, 1, 2, 8},
      {"slow subscribers only", 250ms, 1s, 1, 1, 2},
      {"idle", 250ms, 30s, 1, 1, 1},
      {"fast equals slow", 1s, 1s, 1, 2, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = beats(c.fast, c.period, 16, 20ms);
    std::vector<Group> want;
    for (int k = 1; k <= 16; k++) {
      Group m = 0;
      if (k % c.cpuEvery == 0) m |= GroupCPU;
      if (k % c.x2Every == 0) m |= every2;
      if (k % c.x8Every == 0) m |= every8;
      want.push_back(m);
    }
    EXPECT_EQ(got, want);
  }
}

// --- Cadences -----------------------------------------------------------------------------------

TEST(Hub, CadencesFromTheOptions) {
  struct tc {
    const char* name;
    Duration fast, slow;
    bool fastEnabled;
    Duration idle;
  };
  const tc cases[] = {
      {"defaults", 250ms, 1s, true, 30s},
      {"fast tier off with 0", 0ms, 1s, false, 30s},
      {"negative fast", -250ms, 1s, false, 30s},
      {"fast equal to slow", 1s, 1s, false, 30s},
      {"fast longer than slow", 2s, 1s, false, 30s},
      {"slow above 30 s idles at slow", 250ms, 45s, true, 45s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub(std::make_unique<FakeSampler>(), c.fast, c.slow);
    EXPECT_EQ(hub.FastEnabled(), c.fastEnabled);
    EXPECT_EQ(hub.Idle(), c.idle);
    Duration fastTier = c.fastEnabled ? c.fast : c.slow;
    EXPECT_EQ(hub.Fast(), fastTier);

    EXPECT_EQ(hub.BaseInterval(), c.idle);
    auto slowSub = hub.Subscribe(false);
    EXPECT_EQ(hub.BaseInterval(), c.slow);
    // A subscriber asking for the fast tier gets it only when the tier exists.
    auto fastSub = hub.Subscribe(true);
    EXPECT_EQ(hub.BaseInterval(), fastTier);
    hub.Unsubscribe(fastSub);
    EXPECT_EQ(hub.BaseInterval(), c.slow);
    hub.Unsubscribe(slowSub);
    EXPECT_EQ(hub.BaseInterval(), c.idle);
  }
}

// --- The running loop ---------------------------------------------------------------------------

class HubLoop : public ::testing::Test {
 protected:
  void TearDown() override {
    stop();
  }

  // Builds the hub; the test may set up the sampler and subscribe before it calls run. With `stepped`,
  // the hub's clock moves exactly `fast` at each reading (one reading per sample).
  void make(Duration fast, Duration slow, bool stepped = false) {
    auto s = std::make_unique<FakeSampler>();
    sampler_ = s.get();
    Hub::NowFn now = Clock::now;
    if (stepped) now = [this, fast] { return Clock::time_point() + fast * steps_++; };
    hub_ = std::make_unique<Hub>(std::move(s), fast, slow, now);
  }
  void run() {
    loop_ = std::thread([this] { hub_->Run(run_.ctx); });
  }
  void stop() {
    if (!loop_.joinable()) return;
    sampler_->Open();
    run_.cancel();
    loop_.join();
  }
  // The next frame of `q`, or empty text after a generous wait.
  static std::string next(FrameQueue& q) {
    auto got = q.Receive(Context::Background(), 10s);
    return got.value ? **got.value : std::string();
  }
  bool logged(std::string_view text) { return !log_.With(text).empty(); }

  FakeSampler* sampler_ = nullptr;
  std::atomic<int64_t> steps_{1};
  std::unique_ptr<Hub> hub_;
  CancelableContext run_ = WithCancel(Context::Background());
  std::thread loop_;
  testing::LogCapture log_;
};

TEST_F(HubLoop, WarmUpIsNotPublishedAndFailedSamplesAreSkipped) {
  make(20ms, 80ms);
  sampler_->Fail(1);  // the warm-up
  sampler_->Fail(3);  // the second tick
  auto q = hub_->Subscribe(true);
  run();
  EXPECT_EQ(field(next(*q), "ts"), 2);
  EXPECT_EQ(field(next(*q), "ts"), 4);
  EXPECT_EQ(sampler_->Masks().at(0), collect::GroupAll);
  EXPECT_TRUE(logged(" 预热采样失败: fake: sample failed\n"));
  EXPECT_TRUE(logged(" 采样失败: fake: sample failed\n"));
}

TEST_F(HubLoop, SnapshotWaitsForTheFirstPublishAndCarriesTheTierCadence) {
  // Cadences with a fraction of a millisecond: "intervalMs" keeps the whole milliseconds.
  make(25ms + 900us, 80ms + 600us);
  sampler_->Allow(1);  // the warm-up passes, the first tick is held
  run();
  ASSERT_TRUE(sampler_->WaitCalls(2, 10000ms));
  EXPECT_FALSE(hub_->Snapshot(true));
  EXPECT_FALSE(hub_->Snapshot(false));

  sampler_->Open();
  ASSERT_TRUE(eventually([&] { return hub_->Snapshot(true).has_value(); }));
  std::string fast = **hub_->Snapshot(true), slow = **hub_->Snapshot(false);
  EXPECT_EQ(field(fast, "intervalMs"), 25) << fast;
  EXPECT_EQ(field(slow, "intervalMs"), 80) << slow;
  EXPECT_EQ(fast.find('\n'), std::string::npos);  // compact, one line
}

TEST_F(HubLoop, SnapshotSharesTheTiersFrameUntilTheNextPublish) {
  make(20ms, 80ms);
  auto q = hub_->Subscribe(true);
  sampler_->Allow(2);  // the warm-up and the first tick; the second tick is held
  run();
  ASSERT_TRUE(sampler_->WaitCalls(3, 10000ms));
  auto sent = q->TryReceive();
  ASSERT_TRUE(sent);
  // The frame the subscriber got is the snapshot, not an encoding of its own; the slow tier is encoded
  // once, on the first snapshot that asks for it.
  auto fast = hub_->Snapshot(true), slow = hub_->Snapshot(false);
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(fast->get(), sent->get());
  EXPECT_EQ(hub_->Snapshot(false)->get(), slow->get());
  EXPECT_EQ(field(**slow, "intervalMs"), 80);
  EXPECT_EQ(field(**slow, "ts"), field(**fast, "ts"));

  sampler_->Allow(3);  // one more sample is published
  ASSERT_TRUE(sampler_->WaitCalls(4, 10000ms));
  auto next = hub_->Snapshot(true);
  EXPECT_NE(next->get(), fast->get());
  EXPECT_EQ(field(**next, "ts"), field(**fast, "ts") + 1);
  EXPECT_NE(hub_->Snapshot(false)->get(), slow->get());
}

TEST_F(HubLoop, FastSubscriberGetsFourFramesPerSlowFrame) {
  make(25ms, 100ms, true);
  auto fastQ = hub_->Subscribe(true), slowQ = hub_->Subscribe(false);
  run();
  std::mutex mu;
  std::vector<std::string> fastFrames, slowFrames;
  auto reader = [&](std::shared_ptr<FrameQueue> q, std::vector<std::string>& into) {
    for (;;) {
      auto got = q->Receive(run_.ctx);
      if (got.status != RecvStatus::kOk) return;
      std::lock_guard lk(mu);
      into.push_back(**got.value);
    }
  };
  std::thread f(reader, fastQ, std::ref(fastFrames)), s(reader, slowQ, std::ref(slowFrames));
  bool enough = eventually(
      [&] {
        std::lock_guard lk(mu);
        return slowFrames.size() >= 21;
      },
      30s);
  run_.cancel();
  f.join();
  s.join();
  ASSERT_TRUE(enough);

  std::set<int64_t> fastTS;
  for (const auto& fr : fastFrames) {
    EXPECT_EQ(field(fr, "intervalMs"), 25);
    fastTS.insert(field(fr, "ts"));
  }
  std::vector<int64_t> slowTS;
  for (const auto& fr : slowFrames) {
    EXPECT_EQ(field(fr, "intervalMs"), 100);
    // A slow frame goes out on a fast tick and carries that tick's sample.
    EXPECT_TRUE(fastTS.count(field(fr, "ts"))) << fr;
    slowTS.push_back(field(fr, "ts"));
  }
  // The hub's clock moves exactly one fast period per sample, so every slow frame lies 4 samples after
  // the one before, however late the machine runs the ticks.
  for (size_t i = 1; i < slowTS.size(); i++) EXPECT_EQ(slowTS[i] - slowTS[i - 1], 4) << "gap " << i;
  double ratio = double(fastFrames.size()) / double(slowFrames.size());
  EXPECT_GE(ratio, 3.5);
  EXPECT_LE(ratio, 5.0);
}

TEST_F(HubLoop, FullQueueDropsFramesUntilDrained) {
  make(20ms, 80ms);
  auto q = hub_->Subscribe(true);
  run();
  ASSERT_TRUE(eventually([&] { return q->Size() == kFrameQueueCap; }));
  // Samples seen+1 to seen+3 are published after the queue filled up: all must be dropped, not queued.
  // The sampler then holds call seen+4, so nothing is published while the test drains the queue.
  int seen = sampler_->Calls();
  sampler_->Allow(seen + 3);
  ASSERT_TRUE(sampler_->WaitCalls(seen + 4, 10000ms));
  EXPECT_EQ(q->Size(), kFrameQueueCap);

  std::vector<int64_t> queued;
  while (auto f = q->TryReceive()) queued.push_back(field(**f, "ts"));
  ASSERT_EQ(queued.size(), kFrameQueueCap);
  for (size_t i = 1; i < queued.size(); i++) EXPECT_EQ(queued[i], queued[i - 1] + 1);

  sampler_->Open();
  int64_t after = field(next(*q), "ts");
  EXPECT_EQ(after, int64_t(seen) + 4) << "frames published while the queue was full were delivered";
}

TEST_F(HubLoop, CadenceFollowsTheSubscribersAtOnce) {
  // Slow and idle at 40 s: without a wake-up on subscribe, no tick would come during this test.
  make(20ms, 40s);
  run();
  ASSERT_TRUE(sampler_->WaitCalls(1, 10000ms));
  std::this_thread::sleep_for(300ms);  // the loop settles into its 40 s wait after the warm-up
  auto q = hub_->Subscribe(true);
  ASSERT_NE(next(*q), "") << "the first fast subscriber did not shorten the period";
  ASSERT_NE(next(*q), "");

  hub_->Unsubscribe(q);
  int before = sampler_->Calls();
  std::this_thread::sleep_for(500ms);
  // At most the tick that was already under way; at the fast cadence there would be about 25.
  EXPECT_LE(sampler_->Calls() - before, 1);
}

}  // namespace
}  // namespace tarvik::core
