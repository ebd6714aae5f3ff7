// The cover-art route: GET /api/ctl/media/art serves the cover of the track that is playing (or of the
// player named by "player"): the resolver's large replacement when there is one, else the player's own
// cover file or data URL. Remote covers are never fetched for the client.
//
// A player decides which local file this route opens, so a file is only sent when it is a regular file
// of at most 8 MiB that begins like a picture: whatever a program on the bus names, no key, token or
// private document ever reaches a phone through here. Files are opened without blocking and their type is
// checked on the open handle, so a named pipe (or a file swapped for one) cannot hang the request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/escape.h"
#include "base/file_io.h"
#include "base/url.h"
#include "core/routes.h"
#include "desktop/desktop.h"
#include "music/cover.h"
#include "music/image_header.h"

namespace tarvik::core {
namespace {

constexpr std::string_view kNoDesktop = "本机没有可用的桌面会话";
constexpr std::string_view kUnreadable = "封面文件读不到";
constexpr std::string_view kUnfit = "封面文件不合适";

void serveArtFile(httpd::ResponseWriter& w, const std::string& path) {
  std::string clean = CleanPath(path);
  int fd = clean.find('\0') != std::string::npos
               ? -1
               : ::open(clean.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return HttpError(w, 404, kUnreadable);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFD{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(music::kMaxCoverBytes)) {
    return HttpError(w, 404, kUnfit);
  }
  // The file may grow after fstat: never more than its size then (at most the limit) is read.
  std::string data;
  bool failed = false;
  data.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* p, size_t size) {
    size_t have = 0;
    while (have < size) {
      ssize_t n = ::read(fd, p + have, size - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    return have;
  });
  if (failed) return HttpError(w, 404, kUnreadable);
  if (!music::HasImageSignature(std::string_view(data).substr(0, music::kSignatureBytes))) {
    return HttpError(w, 404, kUnfit);
  }
  w.Header().Set("Content-Type", "image/*");
  w.Header().Set("Cache-Control", "private, max-age=60");
  w.Write(data);
}

void serveArtData(httpd::ResponseWriter& w, std::string_view url) {
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return HttpError(w, 502, "data URL 不合法");
  auto bytes = Base64StdDecode(url.substr(comma + 1));
  if (!bytes || bytes->size() > music::kMaxCoverBytes) return HttpError(w, 502, "data URL 解不开");
  w.Header().Set("Content-Type", "image/*");
  w.Write(*bytes);
}

void handleArt(const ControlRoutes& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (c.desktop == nullptr) return HttpError(w, 503, kNoDesktop);
  std::string player = QueryValue(r.rawQuery, "player");
  auto m = player.empty() ? c.desktop->NowPlaying(r.ctx) : c.desktop->PlayerMedia(r.ctx, player);
  if (!m || m->artURL.empty()) return HttpError(w, 404, "没有封面");
  auto u = ParseURL(m->artURL);
  if (!u) return HttpError(w, 502, "封面地址不合法");
  if (u->scheme == "data") return serveArtData(w, m->artURL);
  if (u->scheme == "file") {
    if (c.cover != nullptr) {
      if (auto large = c.cover->ResolveHinted(r.ctx, *m, u->path, {})) return serveArtFile(w, *large);
    }
    return serveArtFile(w, u->path);
  }
  HttpError(w, 422, "封面是远程地址: " + m->artURL);
}

}  // namespace

void RegisterArt(httpd::Router& router, const ControlRoutes& c) {
  router.Handle("GET", "/api/ctl/media/art",
                ControlGuard(c, [&c](httpd::ResponseWriter& w, httpd::Request& r, const std::string&) {
                  handleArt(c, w, r);
                }));
}

}  // namespace tarvik::core
