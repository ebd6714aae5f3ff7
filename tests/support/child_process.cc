/*
 * Starts a program with its standard output and error joined on one pipe, collects what arrives in
 * seen_, and reaps the program. The two read loops share readSome() and stop at their deadline or
 * once ended_ is set. pid_ stays positive until a waitpid() has collected the child; after that
 * status_ holds the result, and Kill() and Wait() no longer touch the process, whose number the
 * system may reuse.
 */
#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvik::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& args,
                                                  const std::string& stdinPath) {
  if (args.empty()) return nullptr;
  int fds[2];
  // dup2 clears close-on-exec on its copies, so the started program keeps the write end as
  // descriptors 1 and 2 while the pipe's original descriptors close at exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  int rc = posix_spawnp(&c->pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent has just closed its own copy of the write end; with that open, read() would never
  // report the end of the output.
  c->out_ = fds[0];
  if (rc != 0) {
    c->pid_ = -1;
    return nullptr;
  }
  return c;
}

ChildProcess::~ChildProcess() {
  Kill();
  Wait();
  if (out_ >= 0) ::close(out_);
}

bool ChildProcess::readSome(milliseconds timeout) {
  if (ended_) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  seen_.append(buf, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::ReadUntil(std::string_view needle, milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (seen_.find(needle) == std::string::npos && !ended_) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    // The cast drops fractions, so less than 1 ms left counts as time up.
    if (left.count() <= 0) break;
    readSome(left);
  }
  return seen_.find(needle) != std::string::npos;
}

bool ChildProcess::ReadToEnd(milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (!ended_) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    readSome(left);
  }
  return ended_;
}

bool ChildProcess::Running() {
  int st = 0;
  if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    pid_ = -1;
  }
  return pid_ > 0;
}

void ChildProcess::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int ChildProcess::Wait() {
  if (pid_ > 0) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

ProcessResult RunProcess(const std::vector<std::string>& args, milliseconds timeout,
                         const std::string& stdinPath) {
  auto c = ChildProcess::Start(args, stdinPath);
  if (!c) return {};
  bool ended = c->ReadToEnd(timeout);
  // Wait() has no time bound, so a child that overran must be killed first; its code is then
  // replaced by -1.
  if (!ended) c->Kill();
  int code = c->Wait();
  return {ended ? code : -1, c->Output()};
}

}  // namespace tarvik::testing
