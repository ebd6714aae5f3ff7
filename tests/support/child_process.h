// A child process for tests that drive the agent with real command-line clients (curl, openssl). The
// child's standard output and standard error arrive on one pipe that the test reads with a time bound; its
// standard input is /dev/null. Destroying the object kills the child (SIGKILL) and reaps it, so a failing
// test never leaves a client behind. Not thread-safe: one test thread owns each object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::testing {

class ChildProcess {
 public:
  // Starts `args[0]` (looked up in PATH) with `args`, reading standard input from the file `stdinPath`
  // (/dev/null when empty). Returns null when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args,
                                             const std::string& stdinPath = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until `needle` shows up in the output, the output ends, or `timeout` passes; returns whether the
  // output holds `needle`.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // Reads until the output ends or `timeout` passes; returns whether it ended.
  bool ReadToEnd(std::chrono::milliseconds timeout);
  // Everything read so far.
  const std::string& Output() const { return seen_; }

  // Whether the child is still running; does not block. Once it has ended, Wait() returns its status.
  bool Running();
  // Sends SIGKILL (once the child is still running).
  void Kill();
  // Waits for the child to end and returns its exit status, or 128 + the signal number that ended it.
  int Wait();

 private:
  ChildProcess() = default;
  // One read of what is available within `timeout`; false at the end of the output or on timeout.
  bool readSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string seen_;
};

struct ProcessResult {
  int exitCode = -1;   // -1 when the process could not be started or did not end in time
  std::string output;  // standard output and standard error, interleaved
};

// Runs `args` to its end, at most `timeout` (then it is killed and exitCode is -1), with standard input
// from the file `stdinPath` (/dev/null when empty).
ProcessResult RunProcess(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::string& stdinPath = "");

}  // namespace tarvik::testing
