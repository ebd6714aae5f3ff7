// The agent's way to its icon render helper ("tarvik-render", src/render_main.cc): a small pool of helper
// processes, started on first use, each serving one job at a time over a Unix stream socket
// (desktop/icon_protocol.h). The helpers carry the heavy drawing libraries (librsvg, cairo, pango,
// fontconfig, gdk-pixbuf), so an agent that never draws an icon never loads them, and a crash, hang or memory
// flood caused by a hostile file stays in a helper: the job fails and the helper is replaced. A helper idle
// for the idle time is stopped by the pool's one background thread (started with the first helper), which
// gives its memory back.
//
// Thread-safety: Render may be called from any number of threads; the pool hands each job a helper of its
// own, starting one while fewer than the maximum run and waiting for one otherwise. `mu_` guards the idle
// list and the counts; no lock is held while a job runs.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/icon_protocol.h"

namespace tarvik::desktop {

struct RenderPoolOptions {
  std::string helper;  // path of the helper executable; empty: DefaultRenderHelper()
  size_t maxHelpers = 0;  // 0: one per processor, at most 4
  Duration jobTimeout = std::chrono::seconds(10);  // a helper that takes longer is killed
  Duration idleTimeout = std::chrono::seconds(30);
};

// Where the helper is: beside the running executable (the build tree), else ../lib/tarvik-agent/ from it
// (an installed agent in <prefix>/bin). The executable is found through /proc/self/exe. The first of the two
// when neither exists, so that starting it fails with a clear path.
std::string DefaultRenderHelper();

class RenderPool {
 public:
  explicit RenderPool(RenderPoolOptions opts = {});
  // Stops every helper. Requires: no Render call is running.
  ~RenderPool();
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // Runs one job on a helper and returns the PNG. Errors: the helper's own error text for an image it
  // could not draw; "desktop: 启动图标渲染进程失败: …" when no helper can be started; "图标渲染超时（…）" when
  // the job took longer than the job timeout; "图标渲染进程异常退出: …" (for SVG "SVG 解析器出错: …") when the
  // helper died on the job.
  Result<std::string> Render(renderproto::JobKind kind, std::string_view payload, int size) EXCLUDES(mu_);

  // Helpers currently running (busy or idle).
  size_t Running() const EXCLUDES(mu_);
  // Process ids of the idle helpers, for tests.
  std::vector<pid_t> IdlePids() const EXCLUDES(mu_);

 private:
  struct Helper {
    pid_t pid = -1;
    int fd = -1;
    Clock::time_point idleSince;
  };

  // How a job ended on its helper: a reply came (the helper is reusable), the job overran its time or the
  // helper spoke out of turn (kBroken, the error says which), or the helper's socket closed (kDied).
  enum class Outcome { kReplied, kBroken, kDied };

  Result<Helper> start();
  // Kills and reaps `h`; returns a description of how it ended ("信号 11（Segmentation fault）", "状态 2").
  static std::string stop(Helper& h);
  Result<std::string> exchange(Helper& h, renderproto::JobKind kind, std::string_view payload, int size,
                               Outcome& outcome);
  void reaper() EXCLUDES(mu_);

  const RenderPoolOptions opts_;
  mutable Mutex mu_;
  CondVar freed_;   // a helper went idle or a slot opened
  CondVar wake_;    // tells the reaper that the idle list or stopping_ changed
  std::vector<Helper> idle_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reaper_ GUARDED_BY(mu_);
};

}  // namespace tarvik::desktop
