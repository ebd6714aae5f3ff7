#include "collect/kernel_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "collect/tree_for_test.h"

namespace tarvik::collect {
namespace {

using fixture::TempTree;

TEST(KernelFile, EveryReadStartsAtTheBeginning) {
  TempTree t;
  t.Write("f", "first text\n");
  KernelFile f(t.Path("f"));
  EXPECT_EQ(f.ReadAll().value(), "first text\n");
  // Rewritten in place, as the kernel regenerates its files: a shorter text leaves no tail behind.
  t.Write("f", "ab");
  EXPECT_EQ(f.ReadAll().value(), "ab");
  EXPECT_EQ(f.ReadAttr(), "ab");
  // Longer than the first read's chunk: the whole text, in order.
  std::string big;
  for (int i = 0; big.size() < 20000; i++) big += std::to_string(i) + ' ';
  t.Write("f", big);
  EXPECT_EQ(f.ReadAll().value(), big);
  EXPECT_EQ(f.ReadAttr(), big.substr(0, 4096));  // one short read
}

TEST(KernelFile, MissingFileIsTriedAgainOnEveryRead) {
  TempTree t;
  KernelFile f(t.Path("late"));
  auto r = f.ReadAll();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + t.Path("late") + ": No such file or directory");
  EXPECT_EQ(f.ReadAttr(), std::nullopt);
  t.Write("late", "1800000\n");  // a cpufreq driver loaded after start
  EXPECT_EQ(f.ReadAttr(), "1800000\n");
  EXPECT_EQ(f.ReadAll().value(), "1800000\n");
}

// A process that names itself `name` and waits to be killed.
pid_t spawnNamed(const char* name) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, name);
    for (;;) pause();
  }
  return pid;
}

void reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(KernelFile, ReadThatFailsOnAKeptDescriptorOpensThePathAfresh) {
  // The path is a link to a process's comm file. When the process ends, reads of the kept descriptor fail
  // as they do for a removed sysfs file; pointing the link at another process stands for an object
  // re-created under the same path.
  TempTree t;
  pid_t pids[3];
  const char* names[3] = {"first", "second", "third"};
  for (int i = 0; i < 3; i++) {
    pids[i] = spawnNamed(names[i]);
    ASSERT_GT(pids[i], 0);
    KernelFile comm("/proc/" + std::to_string(pids[i]) + "/comm");
    for (int k = 0; k < 200 && comm.ReadAll().value_or("") != std::string(names[i]) + "\n"; k++) usleep(5000);
  }
  auto pointAt = [&](pid_t pid) {
    t.Remove("comm");
    t.Link("comm", "/proc/" + std::to_string(pid) + "/comm");
  };
  pointAt(pids[0]);
  KernelFile f(t.Path("comm"));
  EXPECT_EQ(f.ReadAll().value_or(""), "first\n");

  pointAt(pids[1]);
  EXPECT_EQ(f.ReadAll().value_or(""), "first\n");  // the kept descriptor follows its object while it lives
  reap(pids[0]);
  EXPECT_EQ(f.ReadAll().value_or(""), "second\n");

  pointAt(pids[2]);
  reap(pids[1]);
  EXPECT_EQ(f.ReadAttr(), "third\n");

  reap(pids[2]);
  auto gone = f.ReadAll();
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().Text(), ::testing::StartsWith("open "));  // failed on a fresh open, not stale
  EXPECT_EQ(f.ReadAttr(), std::nullopt);
}

}  // namespace
}  // namespace tarvik::collect
