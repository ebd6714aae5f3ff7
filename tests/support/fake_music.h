// A fake of the outside music services the agent calls, for unit and end-to-end tests:
//
//   NetEase Cloud Music web API
//     GET  /api/search/get?s=…&type=1&limit=N    search (the cover resolver's form)
//     POST /api/search/get/  (form s, type, limit) search (the lyrics fetcher's form)
//          → {"result":{"songs":[song…],"songCount":n},"code":200}: every catalogue song whose name,
//          lower-cased,
//            occurs in the lower-cased keyword, in catalogue order, at most `limit` of them
//     GET  /api/song/detail?ids=[id,…]            → {"songs":[song…],"code":200}
//     GET  /api/song/lyric?id=N&…                 → {"lrc":{"lyric":…},"tlyric":{"lyric":…},"code":200}, or
//                                                    {"nolyric":true,"code":200} for a song without "lrc"
//     a song: {"id","name","duration" (ms),"artists":[{"name"}],"album":{"name","picUrl"}}
//   LRCLIB
//     GET  /api/get?track_name=…&artist_name=…[&album_name=…][&duration=s]
//          → the first record whose track and artist equal the query's (ignoring case), whose album equals
//            album_name when that is given, and whose duration is within 2 s of `duration` when that is
//            given: {"id","trackName","artistName","albumName","duration","instrumental","plainLyrics",
//            "syncedLyrics"}; else 404 {"code":404,"name":"TrackNotFound",…}
//   Image host
//     GET  any other path                         → a picture of N × N pixels for "?param=NyN" (else of the
//            "image.size" knob), PNG when the path ends in ".png", else JPEG; one flat colour
//
// The catalogue comes from JSON (see FakeCatalog; the fake-music program reads it from a file). Knobs
// change how a service answers, per service "lrclib", "search", "detail", "lyric" and "image":
//   <service>.status=N    answer every request with status N (0: answer normally)
//   <service>.delay=MS    wait that long before answering
//   <service>.garbage=1   answer 200 with a body that is not JSON (an HTML error page)
//   trans=0               leave every translation ("tlyric") out; trans=1 puts them back
//   image.size=N          the picture's size without a "param" (default 640)
//   image.max=N           never a picture larger than N × N, whatever was asked (0: up to 4096)
//   image.pad=N           zero bytes after the picture up to N bytes in all (0: none): an oversized body
//   image.empty=1         200 with an empty body
//   image.redirect=1      302 to the same port of 127.0.0.1, path "/stolen" (another host: a client that
//                         follows it shows up with that path, or fails the certificate check)
// Every request is recorded ("METHOD host target body", and its header fields), so tests can check which
// were made. FakeMusicTLS serves a FakeMusic over HTTPS in the test's own process.
//
// Thread-safety: every method may be called from any thread while requests are answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/settings.h"
#include "tests/support/http_stub.h"

namespace tarvik::httpd {
class Server;
}

namespace tarvik::testing {

// A song of the NetEase side.
struct FakeSong {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> artists;
  std::string album;
  int64_t durationMs = 0;
  std::string picURL;  // the album picture address of search and detail replies
  std::string lrc;     // the lyric; empty: the song has none
  std::string tlyric;  // its translation; may be empty
};

// A record of the LRCLIB side.
struct FakeLrclibTrack {
  std::string trackName;
  std::string artistName;
  std::string albumName;
  int64_t duration = 0;  // seconds
  bool instrumental = false;
  std::string plainLyrics;
  std::string syncedLyrics;
};

// {"netease": [FakeSong…], "lrclib": [FakeLrclibTrack…]}, keys as the member names ("picUrl" for picURL).
struct FakeCatalog {
  std::vector<FakeSong> netease;
  std::vector<FakeLrclibTrack> lrclib;
};
Result<FakeCatalog> ParseCatalog(std::string_view json);

// One request as the fake saw it.
struct FakeCall {
  std::string method;
  std::string host;    // the Host header, empty when there was none
  std::string target;  // path and query, as sent
  std::string body;
  StubHeaders headers = {};  // as sent

  // The first value of header `name` (ASCII case ignored), or empty text.
  std::string Header(std::string_view name) const;

  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Query() const;  // after '?', or empty
  // The log form: "METHOD host target body".
  std::string Line() const;
};

struct FakeReply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::chrono::milliseconds delay{0};  // to wait before answering
  StubHeaders headers = {};            // sent besides Content-Type
};

class FakeMusic {
 public:
  // With `serveHTTP`, the fake also serves plain HTTP on 127.0.0.1 with an ephemeral port (URL()); without
  // it, a caller hands requests of its own server to Answer.
  explicit FakeMusic(FakeCatalog catalog, bool serveHTTP = true);
  ~FakeMusic();
  FakeMusic(const FakeMusic&) = delete;
  FakeMusic& operator=(const FakeMusic&) = delete;

  // "http://127.0.0.1:<port>" of the plain server; empty without one.
  std::string URL() const;

  // Records `call` and answers it. The control path "/_fake/set?<knob>=<value>&…" sets knobs instead
  // (200 "ok", or 400 naming a knob it does not know) and is not recorded.
  FakeReply Answer(const FakeCall& call);

  // Sets one knob from "<knob>=<value>"; false when the knob or value is not understood.
  bool Set(std::string_view setting);
  void SetCatalog(FakeCatalog catalog);

  std::vector<FakeCall> Calls() const;
  // The number of recorded requests whose path starts with `pathPrefix`.
  int Count(std::string_view pathPrefix) const;
  void ClearCalls();
  // Runs `fn` for every recorded request, on the answering thread (the program writes its log with it).
  void OnCall(std::function<void(const FakeCall&)> fn);

 private:
  struct Knob {
    int status = 0;
    std::chrono::milliseconds delay{0};
    bool garbage = false;
  };
  FakeReply answer(const FakeCall& call, const std::string& service);
  FakeReply search(std::string_view keyword, size_t limit);
  FakeReply detail(std::string_view ids);
  FakeReply lyric(std::string_view id);
  FakeReply lrclib(const std::map<std::string, std::string>& q);
  FakeReply image(const FakeCall& call);

  mutable std::mutex mu_;  // guards everything below but server_
  FakeCatalog catalog_;
  std::map<std::string, Knob> knobs_;
  bool trans_ = true;
  int64_t imageSize_ = 640;
  int64_t imageMax_ = 0;
  int64_t imagePad_ = 0;
  bool imageEmpty_ = false;
  bool imageRedirect_ = false;
  std::vector<FakeCall> calls_;
  std::function<void(const FakeCall&)> onCall_;
  std::unique_ptr<StubServer> server_;  // last: stopped before the state above goes away
};

// `fake` served over HTTPS (HTTP/1.1 and HTTP/2, chosen by ALPN) on `addr` with the certificate and key
// given, as clients reach the real services. Requests go to FakeMusic::Answer; request bodies above 1 MiB
// get 400. Throws std::runtime_error when the identity is unusable or `addr` cannot be listened on.
class FakeMusicTLS {
 public:
  FakeMusicTLS(FakeMusic& fake, const std::string& certPEM, const std::string& keyPEM,
               const std::string& addr = "127.0.0.1:0");
  ~FakeMusicTLS();
  FakeMusicTLS(const FakeMusicTLS&) = delete;
  FakeMusicTLS& operator=(const FakeMusicTLS&) = delete;

  int Port() const;

 private:
  std::unique_ptr<httpd::Server> server_;
  std::thread serving_;
};

// The image host of `fake` as the agent's HTTP clients meet the real one: HTTPS under the name
// "p1.<kDomain>" with a certificate from a throwaway CA, whose PEM is written to `caFile`. Throws
// std::runtime_error when it cannot start.
class FakeImageHost {
 public:
  static constexpr std::string_view kDomain = "img.test";

  FakeImageHost(FakeMusic& fake, const std::string& caFile);

  // "https://p1.img.test:<port>" followed by `path`.
  std::string PicURL(std::string_view path) const;
  // Points `s` at the host: the image domain, the CA file and the fixed resolution of "p1.img.test".
  void Apply(Settings& s) const;

 private:
  std::string caFile_;
  std::unique_ptr<FakeMusicTLS> tls_;
};

// The service a request is for: "lrclib", "search", "detail", "lyric", "image", or "control".
std::string FakeServiceOf(std::string_view path);

// Pictures of one flat colour, `size` × `size` pixels.
std::string MakePNG(int size);
std::string MakeJPEG(int size);

}  // namespace tarvik::testing
