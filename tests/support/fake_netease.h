// Loopback fakes of the NetEase services the cover code talks to, for tests in this process:
//   - the web API, plain HTTP (reached through Settings::neteaseAPI), answering "/api/search/get" and
//     "/api/song/detail" with the status and body a test sets;
//   - the image host, HTTPS with a certificate from a throwaway CA for "p1.<ImageDomain()>" (reached under
//     that name through Settings::caFile and Settings::resolve, as production reaches the real one),
//     serving real PNG pictures of the size asked for with "param=NyN".
// The image host's path chooses how it misbehaves, one knob per segment pair, in any order:
//   /slow/<ms>   wait before answering (ends early when the server stops)
//   /size/<n>    an n × n picture whatever "param" says
//   /status/<c>  status c with a short text body
//   /big         a 9 MiB body that begins like a PNG
//   /empty       200 with no body
//   /redirect    302 to the web API's "/stolen" (a request there shows that a redirect was followed)
// Both servers record every request. Thread-safe: tests change replies while server threads answer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"

namespace tarvik::httpd {
class Server;
}

namespace tarvik::testing {

// A valid PNG of `width` × `height` pixels (1-bit greyscale, stored deflate blocks): real bytes for
// decoders and header readers, small even when large (1024 × 1024 is about 130 KiB).
std::string MakePNG(uint32_t width, uint32_t height);

struct FakeRequest {
  std::string target;  // path and query as sent
  std::string referer;
  std::string userAgent;
};

class FakeNetease {
 public:
  // Starts both servers; the CA file goes into `scratch`. Throws std::runtime_error when they cannot start.
  explicit FakeNetease(const TempDir& scratch);
  ~FakeNetease();
  FakeNetease(const FakeNetease&) = delete;
  FakeNetease& operator=(const FakeNetease&) = delete;

  // The image host's domain ("img.test") and the address of `path` on its host "p1.img.test".
  static constexpr std::string_view ImageDomain() { return "img.test"; }
  std::string PicURL(std::string_view path) const;
  // Settings that send the NetEase calls here: API and site on the web fake, the image domain, its CA
  // and the fixed resolution of its host.
  Settings SettingsFor() const;
  std::string APIURL() const { return api_->URL(); }

  // Replies of the two API routes (status 200 and an empty result until set).
  void SetSearch(int status, std::string body);
  void SetDetail(int status, std::string body);
  // A search reply listing `songs` (each a JSON object), and a detail reply for one song with `picURL`.
  static std::string SearchBody(const std::vector<std::string>& songs);
  static std::string DetailBody(int64_t id, std::string_view picURL);
  // One song object as the API writes it.
  static std::string Song(int64_t id, std::string_view name, int64_t durationMs,
                          const std::vector<std::string>& artists, std::string_view album,
                          std::string_view picURL = "");

  std::vector<FakeRequest> APIRequests() const;
  std::vector<FakeRequest> ImageRequests() const;

 private:
  mutable std::mutex mu_;
  int searchStatus_ = 200;
  std::string searchBody_ = R"({"result":{},"code":200})";
  int detailStatus_ = 200;
  std::string detailBody_ = R"({"songs":[],"code":200})";
  std::vector<FakeRequest> apiRequests_;
  std::vector<FakeRequest> imageRequests_;

  std::string caFile_;
  std::unique_ptr<StubServer> api_;
  std::unique_ptr<httpd::Server> images_;
  std::unique_ptr<std::thread> serving_;
};

}  // namespace tarvik::testing
