// The hub: the due table as a pure function, the cadences derived from the options, and the sampling loop
// over a fake sampler at short cadences (ratios and orderings are asserted, never exact timings).
#include "core/hub.h"

#include <gtest/gtest.h>

#include <atomic>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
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

// An event loop for subscribers: runs what is posted to it on its own thread, in order, and counts the
// posts.
class testLoop final : public httpd::Poster {
 public:
  testLoop() : thread_([this] { run(); }) {}
  ~testLoop() override {
    q_.Close();
    thread_.join();
  }
  bool Post(std::function<void()> fn) override {
    posts_++;
    return q_.TrySend(std::move(fn));
  }
  bool PostAfter(Duration, std::function<void()>) override { return false; }
  int Posts() const { return posts_.load(); }

 private:
  void run() {
    for (;;) {
      auto got = q_.Receive(Context::Background());
      if (got.status != RecvStatus::kOk) return;
      (*got.value)();
    }
  }
  Channel<std::function<void()>> q_{1024};
  std::atomic<int> posts_{0};
  std::thread thread_;
};

// A subscriber that keeps every frame it is handed, in order.
struct recorder {
  std::shared_ptr<Hub::Subscription> sub;
  std::shared_ptr<Channel<Frame>> frames = std::make_shared<Channel<Frame>>(4096);
};
recorder subscribe(Hub& hub, bool fast, const std::shared_ptr<testLoop>& loop) {
  recorder r;
  r.sub = hub.Subscribe(fast, loop, [frames = r.frames](const Frame& f) { frames->TrySend(f); });
  return r;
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
    auto loop = std::make_shared<testLoop>();
    auto slowSub = hub.Subscribe(false, loop, [](const Frame&) {});
    EXPECT_EQ(hub.BaseInterval(), c.slow);
    // A subscriber asking for the fast tier gets it only when the tier exists.
    auto fastSub = hub.Subscribe(true, loop, [](const Frame&) {});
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
  // The next frame of `r`, or empty text after a generous wait.
  static std::string next(recorder& r) {
    auto got = r.frames->Receive(Context::Background(), 10s);
    return got.value ? **got.value : std::string();
  }
  bool logged(std::string_view text) { return !log_.With(text).empty(); }

  FakeSampler* sampler_ = nullptr;
  std::atomic<int64_t> steps_{1};
  std::shared_ptr<testLoop> events_ = std::make_shared<testLoop>();
  std::unique_ptr<Hub> hub_;
  CancelableContext run_ = WithCancel(Context::Background());
  std::thread loop_;
  testing::LogCapture log_;
};

TEST_F(HubLoop, WarmUpIsNotPublishedAndFailedSamplesAreSkipped) {
  make(20ms, 80ms);
  sampler_->Fail(1);  // the warm-up
  sampler_->Fail(3);  // the second tick
  auto q = subscribe(*hub_, true, events_);
  run();
  EXPECT_EQ(field(next(q), "ts"), 2);
  EXPECT_EQ(field(next(q), "ts"), 4);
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
  auto q = subscribe(*hub_, true, events_);
  sampler_->Allow(2);  // the warm-up and the first tick; the second tick is held
  run();
  ASSERT_TRUE(sampler_->WaitCalls(3, 10000ms));
  auto sent = q.frames->Receive(Context::Background(), 10s).value;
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
  auto fastQ = subscribe(*hub_, true, events_), slowQ = subscribe(*hub_, false, events_);
  run();
  bool enough = eventually([&] { return slowQ.frames->Size() >= 21; }, 30s);
  run_.cancel();
  loop_.join();
  std::vector<std::string> fastFrames, slowFrames;
  while (auto f = fastQ.frames->TryReceive()) fastFrames.push_back(**f);
  while (auto f = slowQ.frames->TryReceive()) slowFrames.push_back(**f);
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

TEST_F(HubLoop, EachTickPostsOnceToEveryLoopThatHasSubscribersDue) {
  make(20ms, 80ms, true);
  auto other = std::make_shared<testLoop>();
  // Three fast subscribers share one loop; the other loop has a slow one only.
  recorder fast[] = {subscribe(*hub_, true, events_), subscribe(*hub_, true, events_),
                     subscribe(*hub_, true, events_)};
  recorder slow = subscribe(*hub_, false, other);
  sampler_->Allow(9);  // the warm-up and eight ticks
  run();
  ASSERT_TRUE(sampler_->WaitCalls(10, 10000ms));
  ASSERT_TRUE(eventually([&] { return fast[2].frames->Size() == 8 && slow.frames->Size() == 2; }));
  // One post per tick for the three, one per slow frame for the other loop; every subscriber got the
  // very same frames.
  EXPECT_EQ(events_->Posts(), 8);
  EXPECT_EQ(other->Posts(), 2);
  std::vector<const std::string*> first;
  while (auto f = fast[0].frames->TryReceive()) first.push_back(f->get());
  for (auto& r : {fast[1], fast[2]}) {
    for (const std::string* want : first) EXPECT_EQ(r.frames->TryReceive()->get(), want);
  }

  // A loop whose last subscriber left is posted nothing more.
  hub_->Unsubscribe(slow.sub);
  sampler_->Allow(17);
  ASSERT_TRUE(sampler_->WaitCalls(18, 10000ms));
  ASSERT_TRUE(eventually([&] { return fast[0].frames->Size() == 8; }));
  EXPECT_EQ(other->Posts(), 2);
  EXPECT_EQ(events_->Posts(), 16);
  EXPECT_EQ(hub_->CountSubscribers().fast, 3u);
  EXPECT_EQ(hub_->CountSubscribers().slow, 0u);
}

TEST_F(HubLoop, CadenceFollowsTheSubscribersAtOnce) {
  // Slow and idle at 40 s: without a wake-up on subscribe, no tick would come during this test.
  make(20ms, 40s);
  run();
  ASSERT_TRUE(sampler_->WaitCalls(1, 10000ms));
  std::this_thread::sleep_for(300ms);  // the loop settles into its 40 s wait after the warm-up
  auto q = subscribe(*hub_, true, events_);
  ASSERT_NE(next(q), "") << "the first fast subscriber did not shorten the period";
  ASSERT_NE(next(q), "");

  hub_->Unsubscribe(q.sub);
  int before = sampler_->Calls();
  std::this_thread::sleep_for(500ms);
  // At most the tick that was already under way; at the fast cadence there would be about 25.
  EXPECT_LE(sampler_->Calls() - before, 1);
}

}  // namespace
}  // namespace tarvik::core
