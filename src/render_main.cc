// tarvik-render: the agent's icon render helper. The agent starts it on the first icon that needs drawing
// and talks to it over a Unix stream socket on standard input and output (desktop/icon_protocol.h): one job
// in, one reply out, until the agent closes the socket or stops it after a spell of idleness. Drawing runs
// here rather than in the agent so that librsvg, cairo, pango, fontconfig and gdk-pixbuf never take the
// agent's memory or start-up time, and so that a hostile icon that crashes, hangs or floods a decoder takes
// down only this process. Messages that the libraries print on their own go to the helper's standard error,
// which the agent points at /dev/null.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "desktop/icon_protocol.h"
#include "desktop/render/render.h"

namespace proto = tarvik::desktop::renderproto;

// Sanitizer runtimes map and grow shadow memory of their own, which a data limit would starve.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TARVIK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVIK_SANITIZED 1
#endif

namespace {

#ifndef TARVIK_SANITIZED
// A job's memory is bounded by the agent's checks; this bounds what a decoder could still be tricked into
// (the process dies on allocation failure, and the agent reports that job as failed).
constexpr rlim_t kDataLimit = rlim_t{1} << 30;
#endif

bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL: an agent that went away ends this process by the return value, not by SIGPIPE.
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

int main() {
#ifndef TARVIK_SANITIZED
  struct rlimit data {kDataLimit, kDataLimit};
  setrlimit(RLIMIT_DATA, &data);
#endif
  struct rlimit core {0, 0};
  setrlimit(RLIMIT_CORE, &core);

  std::string payload;
  for (;;) {
    proto::JobHeader job;
    if (!readFull(0, &job, sizeof job)) return 0;  // the agent closed the socket
    if (job.magic != proto::kJobMagic || job.length > proto::kMaxJobBytes || job.size < 1 ||
        job.size > proto::kMaxSize) {
      return 2;
    }
    payload.resize(job.length);
    if (!readFull(0, payload.data(), payload.size())) return 2;

    auto png = tarvik::desktop::render::RunJob(static_cast<proto::JobKind>(job.kind), payload,
                                               static_cast<int>(job.size));
    proto::ReplyHeader reply;
    const std::string& body = png ? *png : png.error().Text();
    reply.status = static_cast<uint32_t>(png ? proto::ReplyStatus::kOK : proto::ReplyStatus::kFailed);
    reply.length = body.size();
    if (!writeFull(1, &reply, sizeof reply) || !writeFull(1, body.data(), body.size())) return 0;
  }
}
