/*
 * Draws icons by passing each job to a child process over a socket and waiting, up to a deadline,
 * for the picture or an error text. Render takes an idle helper or claims a free slot under the
 * lock, then starts the process and runs the exchange without it. A helper that replied goes back
 * on the idle list; one that timed out, broke the framing or died is killed and reaped before its
 * slot is released. A background thread retires helpers that stay idle too long. The running count
 * covers idle, busy and starting helpers alike, and it is what enforces the maximum.
 */
#include "desktop/icon_renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/module.h"
#include "base/duration.h"
#include "base/file_io.h"
#include "desktop/icon_theme.h"

extern char** environ;

namespace tarvik::desktop {
namespace {

namespace proto = renderproto;

constexpr std::string_view kHelperName = "tarvik-render";

// kClosed stands for any socket error as well as for the end of the stream.
enum class Io { kOk, kTimeout, kClosed };

// Rounds up, so that a remaining 0.4 ms becomes a 1 ms wait and not a busy loop of zero-length
// polls. The clamp keeps the value within int; a deadline more than 60 s away just takes waitFor
// several rounds.
int pollMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// Waits until `fd` is ready for `events` or the deadline passes.
Io waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return Io::kTimeout;
    struct pollfd p {fd, events, 0};
    int n = ::poll(&p, 1, pollMs(deadline));
    if (n < 0 && errno != EINTR) return Io::kClosed;
    if (n > 0) return Io::kOk;  // readiness, or an error/hang-up that the next call reports
  }
}

// Tries the non-blocking socket first and looks at the deadline only when its buffer is full.
// MSG_NOSIGNAL turns a write to a dead helper into an error, which becomes kClosed, where SIGPIPE
// could end the agent.
Io sendAll(int fd, const void* buf, size_t n, Clock::time_point deadline) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Io w = waitFor(fd, POLLOUT, deadline); w != Io::kOk) return w;
      continue;
    }
    return Io::kClosed;
  }
  return Io::kOk;
}

// Returns kOk only once all `n` bytes are in. With `n` at 0, as for an empty reply body, it makes
// no call, since a zero-length recv returns 0 and would look like a closed socket.
Io recvAll(int fd, void* buf, size_t n, Clock::time_point deadline) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Io w = waitFor(fd, POLLIN, deadline); w != Io::kOk) return w;
      continue;
    }
    return Io::kClosed;  // end of stream: the helper is gone
  }
  return Io::kOk;
}

}  // namespace

std::string DefaultRenderHelper() {
  // Beside the agent, else where an installed agent keeps its helpers; the first place when neither has it,
  // so the error names a path.
  std::string found = FindShippedFile(kHelperName);
  if (!found.empty()) return found;
  auto places = ShippedFileCandidates(kHelperName);
  // With posix_spawn there is no PATH search, so this bare name is not looked up there.
  return places.empty() ? std::string(kHelperName) : places.front();
}

// The options are const once stored, so the defaults are filled in beforehand.
// hardware_concurrency may return 0, which the clamp raises to 1; 16 processors give 4.
RenderPool::RenderPool(RenderPoolOptions opts) : opts_([&] {
  if (opts.helper.empty()) opts.helper = DefaultRenderHelper();
  if (opts.maxHelpers == 0) {
    opts.maxHelpers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  }
  return opts;
}()) {}

RenderPool::~RenderPool() {
  std::vector<Helper> idle;
  std::thread reaper;
  {
    MutexLock l(mu_);
    stopping_ = true;
    idle.swap(idle_);
    running_ -= idle.size();
    // Moved out so that the join happens without `mu_`, which the thread needs in order to see
    // `stopping_` and leave. The join also waits for helpers it is just then stopping.
    reaper = std::move(reaper_);
    wake_.NotifyAll();
  }
  if (reaper.joinable()) reaper.join();
  for (auto& h : idle) stop(h);
}

size_t RenderPool::Running() const {
  MutexLock l(mu_);
  return running_;
}

std::vector<pid_t> RenderPool::IdlePids() const {
  MutexLock l(mu_);
  std::vector<pid_t> out;
  for (const auto& h : idle_) out.push_back(h.pid);
  return out;
}

Result<RenderPool::Helper> RenderPool::start() {
  int sv[2];
  // Close-on-exec keeps both ends out of other child processes, where a stray copy of the helper's
  // end would hide its death from recv. The dup2 copies below do not carry the flag, so they
  // survive the exec.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return ErrnoError("desktop: 启动图标渲染进程失败: socketpair", "", errno);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A clean signal state (the agent blocks its stop signals and ignores SIGPIPE), and a process group of
  // its own, so that a terminal's Ctrl-C reaches the agent, which decides what happens to its helpers.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>(opts_.helper.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts_.helper.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  // posix_spawn returns its error number and does not report it through errno.
  if (rc != 0) {
    ::close(sv[0]);
    return ErrnoError("desktop: 启动图标渲染进程失败: " + opts_.helper, "", rc);
  }
  // The deadlines depend on this: on a blocking socket send and recv would never reach waitFor.
  // The flag belongs to the agent's end alone, so the helper's own reads still block.
  int flags = ::fcntl(sv[0], F_GETFL);
  ::fcntl(sv[0], F_SETFL, flags | O_NONBLOCK);
  return Helper{pid, sv[0], {}};
}

// A helper that has already exited keeps its own status, as SIGKILL changes nothing for it: after
// a segmentation fault the text names SIGSEGV, while a helper killed here for a timeout shows
// SIGKILL.
std::string RenderPool::stop(Helper& h) {
  ::close(h.fd);
  h.fd = -1;
  ::kill(h.pid, SIGKILL);
  int status = 0;
  while (::waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
  }
  h.pid = -1;
  if (WIFSIGNALED(status)) {
    const char* abbrev = sigabbrev_np(WTERMSIG(status));
    return fmt::format("被信号 SIG{} 终止", abbrev ? abbrev : std::to_string(WTERMSIG(status)));
  }
  return fmt::format("退出状态 {}", WEXITSTATUS(status));
}

void RenderPool::reaper() {
  for (;;) {
    std::vector<Helper> expired;
    {
      MutexLock l(mu_);
      for (;;) {
        if (stopping_) return;
        if (idle_.empty()) {
          wake_.Wait(mu_);
          continue;
        }
        auto oldest = std::min_element(idle_.begin(), idle_.end(), [](const Helper& a, const Helper& b) {
                        return a.idleSince < b.idleSince;
                      })->idleSince;
        if (Clock::now() >= oldest + opts_.idleTimeout) break;
        // Sleeps until the oldest helper is due, then judges the list afresh, since that helper
        // may have been taken by a job meanwhile.
        wake_.WaitUntil(mu_, oldest + opts_.idleTimeout);
      }
      auto now = Clock::now();
      auto keep = std::partition(idle_.begin(), idle_.end(),
                                 [&](const Helper& h) { return now < h.idleSince + opts_.idleTimeout; });
      // They leave the list before the lock is released, so no Render call can pick a helper about
      // to be killed.
      expired.assign(keep, idle_.end());
      idle_.erase(keep, idle_.end());
    }
    // The slots open only once their processes are gone, so Running() never counts fewer than exist.
    for (auto& h : expired) stop(h);
    MutexLock l(mu_);
    running_ -= expired.size();
    freed_.NotifyAll();
  }
}

Result<std::string> RenderPool::exchange(Helper& h, proto::JobKind kind, std::string_view payload, int size,
                                         Outcome& outcome) {
  // Preset for the early returns on a timeout or a malformed reply, after which the stream may
  // hold half a message and the helper cannot be reused.
  outcome = Outcome::kBroken;
  auto deadline = Clock::now() + opts_.jobTimeout;
  proto::JobHeader job;
  job.kind = static_cast<uint32_t>(kind);
  job.size = static_cast<uint32_t>(size);
  job.length = payload.size();
  proto::ReplyHeader reply;
  Io io = sendAll(h.fd, &job, sizeof job, deadline);
  if (io == Io::kOk) io = sendAll(h.fd, payload.data(), payload.size(), deadline);
  if (io == Io::kOk) io = recvAll(h.fd, &reply, sizeof reply, deadline);
  std::string body;
  if (io == Io::kOk) {
    // The length is checked before the resize, so a bad header cannot make the agent allocate more
    // than 32 MiB.
    if (reply.magic != proto::kReplyMagic || reply.length > proto::kMaxReplyBytes) {
      return Error("图标渲染进程异常退出: 回复格式不对");
    }
    body.resize(reply.length);
    io = recvAll(h.fd, body.data(), body.size(), deadline);
  }
  if (io == Io::kTimeout) return Error(fmt::format("图标渲染超时（{}）", FormatDuration(opts_.jobTimeout)));
  if (io == Io::kClosed) {
    outcome = Outcome::kDied;
    return Error("");  // the caller describes how the helper ended
  }
  // A failed drawing counts as a reply too: the whole message has been read, so the helper is
  // ready for the next job.
  outcome = Outcome::kReplied;
  if (reply.status != static_cast<uint32_t>(proto::ReplyStatus::kOK)) return Error(std::move(body));
  return body;
}

Result<std::string> RenderPool::Render(proto::JobKind kind, std::string_view payload, int size) {
  if (payload.size() > proto::kMaxJobBytes) return Error("图标数据过大");
  if (size < 1 || size > static_cast<int>(proto::kMaxSize)) return Error("图标尺寸不合法");
  // A helper that had been waiting may have been killed from outside meanwhile; a job that fails on such a
  // helper gets one more try on a fresh one.
  for (int attempt = 0;; attempt++) {
    Helper h;
    bool fresh = false;
    {
      MutexLock l(mu_);
      for (;;) {
        if (!idle_.empty()) {
          h = idle_.back();  // the most recently used, so that the others can expire
          idle_.pop_back();
          break;
        }
        if (running_ < opts_.maxHelpers) {
          // The slot is claimed before the lock is dropped for start(), so two callers that see 3
          // of 4 running cannot both start one.
          running_++;
          fresh = true;
          if (!reaper_.joinable()) reaper_ = std::thread([this] { reaper(); });
          break;
        }
        freed_.Wait(mu_);
      }
    }
    if (fresh) {
      auto started = start();
      if (!started) {
        MutexLock l(mu_);
        running_--;
        freed_.NotifyOne();
        return started.error();
      }
      h = *started;
    }

    Outcome outcome;
    auto out = exchange(h, kind, payload, size, outcome);
    if (outcome == Outcome::kReplied) {
      MutexLock l(mu_);
      h.idleSince = Clock::now();
      idle_.push_back(h);
      freed_.NotifyOne();
      // With an empty list the reaper waits without a time limit, so it has to be told that there
      // is a helper to time.
      wake_.NotifyAll();
      return out;
    }
    std::string how = stop(h);
    {
      MutexLock l(mu_);
      running_--;
      freed_.NotifyOne();
    }
    if (outcome == Outcome::kBroken) return out;
    // A death on a fresh helper is put down to the job itself, and the attempt count ends the loop
    // after one retry.
    if (!fresh && attempt == 0) continue;
    std::string text = "图标渲染进程异常退出: " + how;
    if (kind == proto::JobKind::kSVG) text = "SVG 解析器出错: " + text;
    return Error(text);
  }
}

}  // namespace tarvik::desktop
