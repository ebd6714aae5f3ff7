/*
 * Drives FailTracker with a hand-moved clock to pin its delays, its sliding window and its table
 * size without sleeping. The tests move now_ between failures, so the edge of the window can be
 * hit to the nanosecond.
 */
#include "core/penalty.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace tarvik::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;

class PenaltyTest : public ::testing::Test {
 protected:
  // A tracker on a hand-moved clock.
  FailTracker tracker() {
    // The callback reads the fixture's now_ at each call, so moving it affects trackers already
    // made.
    return FailTracker([this] { return now_; });
  }
  Duration fail(FailTracker& t, std::string_view peer) { return t.Penalize(peer, "/api/stream"); }

  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
  testing::LogCapture log_;
};

TEST_F(PenaltyTest, DelayGrowsPerFailureAndCapsAtTwoSeconds) {
  auto t = tracker();
  std::vector<Duration> got;
  for (int i = 0; i < 12; i++) {
    got.push_back(fail(t, "198.51.100.7:40000"));
    // One minute between failures stays within the 10 minute window, so the run goes on to 12.
    now_ += minutes(1);
  }
  std::vector<Duration> want;
  for (int i = 1; i <= 12; i++) want.push_back(milliseconds(std::min(i, 10) * 200));
  EXPECT_EQ(got, want);
  auto lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("认证失败 #12 来自 198.51.100.7 /api/stream\n"), std::string::npos) << lines.back();
}

TEST_F(PenaltyTest, WindowSlidesWithEachFailure) {
  auto t = tracker();
  EXPECT_EQ(fail(t, "[2001:db8::1]:5"), milliseconds(200));
  now_ += minutes(10);  // exactly ten minutes: still the same run
  EXPECT_EQ(fail(t, "[2001:db8::1]:6"), milliseconds(400));
  now_ += minutes(9);  // counted from the latest failure, not the first
  EXPECT_EQ(fail(t, "[2001:db8::1]:7"), milliseconds(600));
  now_ += minutes(10) + nanoseconds(1);
  EXPECT_EQ(fail(t, "[2001:db8::1]:8"), milliseconds(200));
  // Other addresses run on their own count; a peer text without a port is its own key.
  EXPECT_EQ(fail(t, "203.0.113.9:1"), milliseconds(200));
  EXPECT_EQ(fail(t, "not-an-address"), milliseconds(200));
  EXPECT_EQ(fail(t, "not-an-address"), milliseconds(400));
}

TEST_F(PenaltyTest, FullTablePrunesOldEntriesOrStartsOver) {
  struct Case {
    std::string name;
    int old, fresh;
    size_t wantSize;  // after one more failure from a new address
  } cases[] = {
      {"all old", 4096, 0, 1},
      {"half old", 2048, 2048, 2049},
      {"all fresh", 0, 4096, 1},
      {"below the limit", 0, 4095, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tracker();
    auto addr = [](int i) { return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); };
    for (int i = 0; i < c.old; i++) fail(t, addr(i));
    // Puts the first batch outside the 10 minute window while the second is still fresh.
    now_ += minutes(11);
    for (int i = c.old; i < c.old + c.fresh; i++) fail(t, addr(i));
    ASSERT_EQ(t.Size(), static_cast<size_t>(c.old + c.fresh));
    // Pruning runs before the insert and only from 4096 entries on: half old drops 2048 and ends
    // at 2048 + 1 = 2049, all fresh is cleared and ends at 1, and 4095 just grows to 4096.
    fail(t, "192.0.2.1:1");
    EXPECT_EQ(t.Size(), c.wantSize);
  }
}

}  // namespace
}  // namespace tarvik::core
