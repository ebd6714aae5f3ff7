#include "base/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/channel.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenWithReason) {
  auto parent = WithCancel(Context::Background());
  auto child = WithTimeout(parent.ctx, 1h);
  auto detached = WithoutCancel(child.ctx);
  std::atomic<int> fired{0};
  auto reg = child.ctx.OnCancel([&] { fired++; });
  EXPECT_FALSE(child.ctx.Done());
  parent.cancel();
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(child.ctx.Err().Is(ErrKind::kCanceled));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(detached.Done());
  parent.cancel();  // a second cancel is harmless
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, DeadlineEndsSleepAndRunsCallbacks) {
  auto c = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = c.ctx.OnCancel([&] { fired = true; });
  auto start = Clock::now();
  EXPECT_FALSE(c.ctx.Sleep(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(c.ctx.Err().Is(ErrKind::kDeadlineExceeded));
  for (int i = 0; i < 100 && !fired; i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(Context::Background().Sleep(1ms));
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto c = WithCancel(Context::Background());
  bool fired = false;
  { auto reg = c.ctx.OnCancel([&] { fired = true; }); }
  c.cancel();
  EXPECT_FALSE(fired);
  // Registering on an ended context runs the callback at once.
  auto reg = c.ctx.OnCancel([&] { fired = true; });
  EXPECT_TRUE(fired);
}

// The threads of this process, as the kernel lists them.
long threadCount() {
  auto it = std::filesystem::directory_iterator("/proc/self/task");
  return std::distance(it, std::filesystem::directory_iterator());
}

// An exit handler: ends the process with status 0 when it has no thread left but this one. A thread that
// was just joined can stay listed for a moment, so it waits up to a second for that.
void exitZeroWhenAlone() {
  for (int i = 0; i < 100 && threadCount() > 1; i++) usleep(10'000);
  _exit(threadCount() == 1 ? 0 : 3);
}

// Regression: the deadline thread was detached and still running when the process ended.
TEST(ContextDeathTest, DeadlineThreadIsJoinedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where no deadline thread runs yet
  EXPECT_EXIT(
      {
        // Registered before the thread starts, so it runs after the thread's owner was destroyed.
        std::atexit(exitZeroWhenAlone);
        auto c = WithTimeout(Context::Background(), 1h);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Channel, DropsWhenFullAndHonoursContextAndTimeout) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.Receive(Context::Background()).value, 1);
  EXPECT_EQ(*ch.Receive(Context::Background()).value, 2);
  EXPECT_EQ(ch.Receive(Context::Background(), 5ms).status, RecvStatus::kTimeout);

  auto c = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_EQ(ch.Receive(c.ctx).status, RecvStatus::kCanceled);
  t.join();

  ch.TrySend(7);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(8));
  EXPECT_EQ(*ch.Receive(Context::Background()).value, 7);
  EXPECT_EQ(ch.Receive(Context::Background()).status, RecvStatus::kClosed);
}

TEST(Error, IdentityHoldsThroughWrappingAndJoining) {
  Error sentinel("desktop: no player", ErrKind::kNoPlayer);
  Error wrapped = sentinel.Wrap("outer").Wrap("outermost");
  EXPECT_EQ(wrapped.Text(), "outermost: outer: desktop: no player");
  EXPECT_TRUE(wrapped.Is(ErrKind::kNoPlayer));
  EXPECT_FALSE(Error("desktop: no player").Is(ErrKind::kNoPlayer));
  Error joined = Error::Join(Error("a"), sentinel);
  EXPECT_EQ(joined.Text(), "a\ndesktop: no player");
  EXPECT_TRUE(joined.Is(ErrKind::kNoPlayer));
  Result<int> r = Error("x");
  EXPECT_FALSE(r.has_value());
  Result<void> v = Ok();
  EXPECT_TRUE(v.has_value());
}

}  // namespace
}  // namespace tarvik
