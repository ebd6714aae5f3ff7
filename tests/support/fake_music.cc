/*
 * Answers requests in the shape of the music services' replies, working from an in-memory
 * catalogue and a set of knobs. The plain HTTP callback and the TLS handler both turn a request
 * into a FakeCall and pass it to Answer, which either sets knobs or records the call and has a
 * reply built for the service its path names. The wait a knob asks for is carried in the reply and
 * done by the transport, so it never happens under the lock. Set and the catalogue-reading reply
 * builders take mu_ themselves, and it is not recursive, so they must be called without holding
 * it. The picture encoders at the end work without shared state.
 */
#include "tests/support/fake_music.h"

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include "base/escape.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "http/server.h"
#include "tests/support/throwaway_cert.h"

namespace tarvik::testing {

// The unnamed pointer parameter only selects the overload by type; its value is never read.
constexpr auto JsonFields(const FakeSong*) {
  using json::F;
  return std::tuple{F("id", &FakeSong::id),
                    F("name", &FakeSong::name),
                    F("artists", &FakeSong::artists),
                    F("album", &FakeSong::album),
                    F("durationMs", &FakeSong::durationMs),
                    F("picUrl", &FakeSong::picURL),
                    F("lrc", &FakeSong::lrc),
                    F("tlyric", &FakeSong::tlyric)};
}
constexpr auto JsonFields(const FakeLrclibTrack*) {
  using json::F;
  using T = FakeLrclibTrack;
  return std::tuple{F("trackName", &T::trackName),       F("artistName", &T::artistName),
                    F("albumName", &T::albumName),       F("duration", &T::duration),
                    F("instrumental", &T::instrumental), F("plainLyrics", &T::plainLyrics),
                    F("syncedLyrics", &T::syncedLyrics)};
}
constexpr auto JsonFields(const FakeCatalog*) {
  using json::F;
  return std::tuple{F("netease", &FakeCatalog::netease), F("lrclib", &FakeCatalog::lrclib)};
}

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// What a broken service or a captive portal sends with status 200.
constexpr std::string_view kGarbage = "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>\n";

// Longest picture side in pixels. It bounds the memory one request can use: a PNG of this size
// needs 4096 * (4096 * 3 + 1) = 50,335,744 bytes before compression.
constexpr int kMaxImage = 4096;

// The delay is left at zero because answer overwrites it with the service's knob.
FakeReply jsonReply(int status, const bj::value& v) {
  return {status, "application/json", bj::serialize(v), 0ms};
}

// Shared by search and detail, so both send a song in the same form. Artist and album ids are
// fixed at 1 and cannot be used to tell entries apart.
bj::object songJSON(const FakeSong& s) {
  bj::array artists;
  for (const auto& a : s.artists)
    artists.push_back(bj::object{{"id", 1}, {"name", a}, {"alias", bj::array{}}});
  return bj::object{{"id", s.id},
                    {"name", s.name},
                    {"duration", s.durationMs},
                    {"artists", std::move(artists)},
                    {"album", bj::object{{"id", 1}, {"name", s.album}, {"picUrl", s.picURL}}},
                    {"fee", 0}};
}

std::string lower(std::string_view s) { return ToLowerUnicode(s); }

// Returned by value so that callers may index it freely: q["s"] on a missing key gives empty text.
// lrclib uses find instead, because it must tell a missing parameter from an empty one.
std::map<std::string, std::string> firstValues(std::string_view raw) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : ParseQuery(raw)) out.emplace(k, v);  // the first value of each key
  return out;
}

// The whole text must be a decimal number: "12" gives 12, while "", "abc" and "12px" give
// `fallback`.
int64_t toInt(const std::string& s, int64_t fallback) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  return end != s.c_str() && *end == '\0' ? v : fallback;
}

// A PNG chunk is length, type, data, CRC. The length counts the data alone, whereas the CRC covers
// type and data, which is why those two are joined first. An empty chunk such as IEND still takes
// 12 bytes. `type` must have four characters.
void appendChunk(std::string& png, const char* type, std::string_view data) {
  auto be32 = [&png](uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) png.push_back(char((v >> sh) & 0xff));
  };
  be32(uint32_t(data.size()));
  std::string body = std::string(type, 4) + std::string(data);
  png += body;
  be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

Result<FakeCatalog> ParseCatalog(std::string_view text) {
  FakeCatalog c;
  if (auto r = json::Unmarshal(text, c); !r) return r.error();
  return c;
}

std::string FakeCall::Query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string FakeCall::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::string FakeCall::Line() const { return method + " " + host + " " + target + " " + body; }

// Paths are compared whole, so "/api/get/" with a trailing slash counts as an image. Apart from
// "control", the names returned are also the keys of knobs_ and must agree with kServices in Set.
std::string FakeServiceOf(std::string_view path) {
  if (path == "/api/get") return "lrclib";
  if (path == "/api/search/get" || path == "/api/search/get/") return "search";
  if (path == "/api/song/detail") return "detail";
  if (path == "/api/song/lyric") return "lyric";
  if (path == "/_fake/set") return "control";
  return "image";
}

FakeMusic::FakeMusic(FakeCatalog catalog, bool serveHTTP) : catalog_(std::move(catalog)) {
  if (!serveHTTP) return;
  // The callback uses this object from the server's threads, so the server is created in the
  // constructor body, once the other members exist. When Sleep reports false the request is
  // dropped without a reply.
  server_ = std::make_unique<StubServer>([this](const StubRequest& req, StubConn& conn) {
    FakeReply r = Answer({req.method, req.Header("Host"), req.target, req.body, req.headers});
    if (r.delay > 0ms && !conn.Sleep(r.delay)) return;
    conn.Reply(r.status, r.status == 200 ? "OK" : "Fake", r.contentType, r.body, r.headers);
  });
}

FakeMusic::~FakeMusic() {
  if (server_) server_->Stop();
}

std::string FakeMusic::URL() const { return server_ ? server_->URL() : std::string(); }

void FakeMusic::SetCatalog(FakeCatalog catalog) {
  std::lock_guard lk(mu_);
  catalog_ = std::move(catalog);
}

// Values are non-negative integers throughout, so -1 can stand for malformed text and negative
// input is refused with it. For example "lyric.delay=250" splits at '=' into key and 250, then at
// the first dot into service "lyric" and setting "delay".
bool FakeMusic::Set(std::string_view setting) {
  size_t eq = setting.find('=');
  if (eq == std::string_view::npos) return false;
  std::string key(setting.substr(0, eq)), value(setting.substr(eq + 1));
  int64_t n = toInt(value, -1);
  if (n < 0) return false;
  std::lock_guard lk(mu_);
  if (key == "trans") {
    trans_ = n != 0;
    return true;
  }
  // These keys must be handled before the split at the dot: "image" is also a service name, and
  // "size" would be refused there as an unknown service setting.
  if (key == "image.size" || key == "image.max" || key == "image.pad") {
    (key == "image.size" ? imageSize_ : key == "image.max" ? imageMax_ : imagePad_) = n;
    return true;
  }
  if (key == "image.empty" || key == "image.redirect") {
    (key == "image.empty" ? imageEmpty_ : imageRedirect_) = n != 0;
    return true;
  }
  size_t dot = key.find('.');
  if (dot == std::string::npos) return false;
  std::string service = key.substr(0, dot), what = key.substr(dot + 1);
  static const char* const kServices[] = {"lrclib", "search", "detail", "lyric", "image"};
  // Checked before knobs_ is indexed, since indexing would create an entry for an unknown service.
  if (std::find(std::begin(kServices), std::end(kServices), service) == std::end(kServices)) return false;
  Knob& k = knobs_[service];
  if (what == "status") {
    k.status = int(n);
  } else if (what == "delay") {
    k.delay = std::chrono::milliseconds(n);
  } else if (what == "garbage") {
    k.garbage = n != 0;
  } else {
    return false;
  }
  return true;
}

// Returns a copy, so the caller can walk through it while further requests are being recorded.
std::vector<FakeCall> FakeMusic::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeMusic::Count(std::string_view pathPrefix) const {
  std::lock_guard lk(mu_);
  return int(std::count_if(calls_.begin(), calls_.end(),
                           [&](const FakeCall& c) { return c.Path().starts_with(pathPrefix); }));
}

void FakeMusic::ClearCalls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

// Replaces the earlier function; an empty one turns the notification off. A request that has
// already copied the old function may still run it after this returns.
void FakeMusic::OnCall(std::function<void(const FakeCall&)> fn) {
  std::lock_guard lk(mu_);
  onCall_ = std::move(fn);
}

// Control settings are applied from left to right and are not rolled back:
// "lyric.status=500&foo=1" gets 400, yet the lyric status stays set. The text is split at '&'
// before decoding, so an encoded '&' does not start a new setting.
FakeReply FakeMusic::Answer(const FakeCall& call) {
  std::string service = FakeServiceOf(call.Path());
  if (service == "control") {
    std::string q = call.Query().empty() ? call.body : call.Query();
    for (std::string_view piece : Split(q, '&')) {
      if (piece.empty()) continue;
      auto decoded = PercentDecode(piece, true);
      if (!decoded || !Set(*decoded))
        return {400, "text/plain", "unknown knob: " + std::string(piece) + "\n", 0ms};
    }
    return {200, "text/plain", "ok\n", 0ms};
  }
  // The function is copied under the lock but run after its release, so it may call Calls, Set or
  // other locking methods without deadlock. It runs after the call is recorded and before the
  // reply is built, so a knob it sets already affects this reply.
  std::function<void(const FakeCall&)> onCall;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
    onCall = onCall_;
  }
  if (onCall) onCall(call);
  return answer(call, service);
}

// A status knob wins over garbage, and either one bypasses the catalogue. The delay applies in
// each case. The knob is copied so that mu_ is free again when a reply builder locks it.
FakeReply FakeMusic::answer(const FakeCall& call, const std::string& service) {
  Knob k;
  {
    std::lock_guard lk(mu_);
    if (auto it = knobs_.find(service); it != knobs_.end()) k = it->second;
  }
  FakeReply r;
  if (k.status != 0) {
    r = jsonReply(k.status, bj::object{{"code", k.status}, {"message", "fake failure"}});
  } else if (k.garbage) {
    r = {200, "text/html", std::string(kGarbage), 0ms};
  } else {
    auto q = firstValues(call.method == "POST" ? call.body : call.Query());
    if (service == "lrclib") {
      r = lrclib(q);
    } else if (service == "search") {
      // A missing or malformed limit means 30. A negative one becomes 0, hence no songs; converted
      // to size_t directly it would turn into a huge limit.
      r = search(q["s"], size_t(std::max<int64_t>(toInt(q["limit"], 30), 0)));
    } else if (service == "detail") {
      r = detail(q["ids"]);
    } else if (service == "lyric") {
      r = lyric(q["id"]);
    } else {
      r = image(call);
    }
  }
  r.delay = k.delay;
  return r;
}

// The song name is looked for inside the keyword, not the reverse: the keyword "Blue Sky Some
// Band" finds a song named "Blue Sky", but "Blue" does not. Songs without a name are skipped
// because empty text occurs in any keyword.
FakeReply FakeMusic::search(std::string_view keyword, size_t limit) {
  std::string kw = lower(keyword);
  bj::array songs;
  std::lock_guard lk(mu_);
  for (const auto& s : catalog_.netease) {
    if (songs.size() >= limit) break;
    if (!s.name.empty() && kw.find(lower(s.name)) != std::string::npos) songs.push_back(songJSON(s));
  }
  // Taken before `songs` is moved into the reply. It counts the songs returned, so matches cut off
  // by `limit` are not included.
  size_t n = songs.size();
  return jsonReply(
      200, bj::object{{"result", bj::object{{"songs", std::move(songs)}, {"songCount", n}}}, {"code", 200}});
}

// The reply follows the order of the ids asked for, so "[2,1]" gives song 2 first, and a repeated
// id repeats its song. Unknown ids add nothing. Text that is not a number is looked up as id 0.
FakeReply FakeMusic::detail(std::string_view ids) {
  // "[1,2]": the ids inside the brackets, separated by commas.
  std::string inner(ids);
  if (inner.starts_with('[')) inner.erase(0, 1);
  if (inner.ends_with(']')) inner.pop_back();
  bj::array songs;
  std::lock_guard lk(mu_);
  for (std::string_view part : Split(inner, ',')) {
    int64_t id = toInt(std::string(part), 0);
    for (const auto& s : catalog_.netease) {
      if (s.id == id) songs.push_back(songJSON(s));
    }
  }
  return jsonReply(200, bj::object{{"songs", std::move(songs)}, {"code", 200}});
}

// An unknown id and a song without a lyric get the same "nolyric" reply. With translations
// switched off the "tlyric" object is still sent, with empty text inside.
FakeReply FakeMusic::lyric(std::string_view id) {
  int64_t want = toInt(std::string(id), 0);
  std::lock_guard lk(mu_);
  for (const auto& s : catalog_.netease) {
    if (s.id != want || s.lrc.empty()) continue;
    return jsonReply(200,
                     bj::object{{"sgc", false},
                                {"lrc", bj::object{{"version", 3}, {"lyric", s.lrc}}},
                                {"tlyric", bj::object{{"version", 1}, {"lyric", trans_ ? s.tlyric : ""}}},
                                {"code", 200}});
  }
  return jsonReply(200, bj::object{{"nolyric", true}, {"code", 200}});
}

FakeReply FakeMusic::lrclib(const std::map<std::string, std::string>& q) {
  // Null means the parameter was not sent. An empty "album_name=" is therefore still a condition
  // and matches only records without an album name.
  auto get = [&q](const char* k) -> const std::string* {
    auto it = q.find(k);
    return it == q.end() ? nullptr : &it->second;
  };
  const std::string* track = get("track_name");
  const std::string* artist = get("artist_name");
  if (!track || !artist) {
    return jsonReply(400,
                     bj::object{{"code", 400}, {"name", "QueryParamsError"}, {"message", "missing params"}});
  }
  const std::string* album = get("album_name");
  const std::string* duration = get("duration");
  std::lock_guard lk(mu_);
  for (const auto& t : catalog_.lrclib) {
    if (lower(t.trackName) != lower(*track) || lower(t.artistName) != lower(*artist)) continue;
    if (album && lower(t.albumName) != lower(*album)) continue;
    // A malformed duration becomes -100, which is more than 2 away from any non-negative record
    // length and so matches none of those. With "duration=200", records of 198 to 202 seconds
    // pass.
    if (duration && std::abs(toInt(*duration, -100) - t.duration) > 2) continue;
    bj::object o{{"id", 1},
                 {"trackName", t.trackName},
                 {"artistName", t.artistName},
                 {"albumName", t.albumName},
                 {"duration", double(t.duration)},
                 {"instrumental", t.instrumental}};
    // LRCLIB sends null for the texts it does not have.
    o["plainLyrics"] = t.plainLyrics.empty() ? bj::value(nullptr) : bj::value(t.plainLyrics);
    o["syncedLyrics"] = t.syncedLyrics.empty() ? bj::value(nullptr) : bj::value(t.syncedLyrics);
    return jsonReply(200, o);
  }
  return jsonReply(
      404,
      bj::object{{"code", 404}, {"name", "TrackNotFound"}, {"message", "Failed to find specified track"}});
}

// The knobs are copied in one locked step, so the picture is encoded without holding the lock and
// from one consistent set of values. An empty body takes precedence over a redirect, and both over
// drawing a picture.
FakeReply FakeMusic::image(const FakeCall& call) {
  int64_t size = 0, max = 0, pad = 0;
  bool empty = false, redirect = false;
  {
    std::lock_guard lk(mu_);
    size = imageSize_;
    max = imageMax_;
    pad = imagePad_;
    empty = imageEmpty_;
    redirect = imageRedirect_;
  }
  if (empty) return {200, "image/jpeg", "", 0ms};
  if (redirect) {
    size_t colon = call.host.rfind(':');
    std::string port = colon == std::string::npos ? "" : call.host.substr(colon);
    return {302, "text/plain", "moved\n", 0ms, {{"Location", "https://127.0.0.1" + port + "/stolen"}}};
  }
  std::string param = firstValues(call.Query())["param"];  // "1024y1024"
  // Only the number before 'y' counts, because pictures are square; if it is malformed the knob's
  // size stays. The order of the next steps matters: "1024y1024" with image.max=500 gives 500, and
  // "0y0" is raised to 1 by the clamp.
  if (size_t y = param.find('y'); y != std::string::npos) size = toInt(param.substr(0, y), size);
  if (max > 0) size = std::min(size, max);
  size = std::clamp<int64_t>(size, 1, kMaxImage);
  FakeReply r = call.Path().ends_with(".png") ? FakeReply{200, "image/png", MakePNG(int(size)), 0ms}
                                               : FakeReply{200, "image/jpeg", MakeJPEG(int(size)), 0ms};
  // Padding only lengthens the body. A picture already longer than `pad` is sent whole, since
  // cutting it would damage it.
  if (pad > 0 && r.body.size() < size_t(pad)) r.body.resize(size_t(pad), '\0');
  return r;
}

// The handler keeps a reference to `fake`, which must outlive this object. Both failures are
// thrown before the thread starts, so a failed constructor leaves no running thread behind.
FakeMusicTLS::FakeMusicTLS(FakeMusic& fake, const std::string& certPEM, const std::string& keyPEM,
                           const std::string& addr) {
  auto id = httpd::NewTLSIdentity(certPEM, keyPEM);
  if (!id) throw std::runtime_error(id.error().Text());
  httpd::ServerOptions o;
  o.tls = *id;
  o.maxConns = 0;
  o.handler = [&fake](httpd::ResponseWriter& w, httpd::Request& r) {
    auto body = httpd::ReadBody(r, 1 << 20);
    if (!body) return httpd::WriteError(w, 400, body.error().Text());
    std::string target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
    StubHeaders headers(r.header.Fields().begin(), r.header.Fields().end());
    FakeReply rep = fake.Answer({r.method, r.header.Get("Host"), target, *body, std::move(headers)});
    // The wait is tied to the request's context; when Sleep reports false the handler returns
    // without writing anything.
    if (rep.delay.count() > 0 && !r.ctx.Sleep(rep.delay)) return;
    if (!rep.contentType.empty()) w.Header().Set("Content-Type", rep.contentType);
    for (const auto& [k, v] : rep.headers) w.Header().Set(k, v);
    w.WriteHeader(rep.status);
    w.Write(rep.body);
  };
  server_ = std::make_unique<httpd::Server>(std::move(o));
  // Listening is done here rather than on the serving thread so that a failure, such as an address
  // in use, reaches the caller as an exception.
  if (auto l = server_->Listen(addr); !l) throw std::runtime_error("listen " + addr + ": " + l.error().Text());
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

// Shutdown comes first because join waits for Serve to return. The join cannot be left out:
// destroying a std::thread that is still joinable terminates the program.
FakeMusicTLS::~FakeMusicTLS() {
  server_->Shutdown(std::chrono::milliseconds(200));
  serving_.join();
}

int FakeMusicTLS::Port() const { return server_->Port(); }

// The certificate is issued for the same name that PicURL and Apply use, so the three must change
// together.
FakeImageHost::FakeImageHost(FakeMusic& fake, const std::string& caFile) : caFile_(caFile) {
  auto ca = MakeCA("fake image host CA");
  auto leaf = MakeServerCert(ca, "p1." + std::string(kDomain));
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // server starts.
  std::ofstream(caFile_) << ca.certPEM;
  tls_ = std::make_unique<FakeMusicTLS>(fake, leaf.certPEM, leaf.keyPEM);
}

// No slash is inserted, so `path` has to begin with one.
std::string FakeImageHost::PicURL(std::string_view path) const {
  return "https://p1." + std::string(kDomain) + ":" + std::to_string(tls_->Port()) + std::string(path);
}

void FakeImageHost::Apply(Settings& s) const {
  s.neteaseImageHost = std::string(kDomain);
  s.caFile = caFile_;
  s.resolve.push_back("p1." + std::string(kDomain) + ":" + std::to_string(tls_->Port()) + ":127.0.0.1");
}

// Each row is one filter byte followed by three bytes per pixel, so size 2 gives 2 * (2 * 3 + 1) =
// 14 raw bytes. Returns empty text if compression fails.
std::string MakePNG(int size) {
  std::string raw;
  raw.reserve(size_t(size) * (size_t(size) * 3 + 1));
  for (int y = 0; y < size; y++) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < size; x++) raw += "\xd0\x60\x30";
  }
  // compressBound gives the largest size the output can need; compress then stores the real length
  // in `zlen`, and the buffer is cut to it below.
  uLongf zlen = compressBound(uLong(raw.size()));
  std::string z(zlen, '\0');
  if (compress(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
               uLong(raw.size())) != Z_OK) {
    return {};
  }
  z.resize(zlen);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  for (int sh = 24; sh >= 0; sh -= 8) ihdr.push_back(char((uint32_t(size) >> sh) & 0xff));
  ihdr += ihdr;                                    // width, then height
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after the first two.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, no filter, no interlace
  appendChunk(png, "IHDR", ihdr);
  appendChunk(png, "IDAT", z);
  appendChunk(png, "IEND", "");
  return png;
}

// `size` must be at least 1: libjpeg rejects an empty picture, and its standard error handler ends
// the process instead of returning. The image service clamps the size before calling this.
std::string MakeJPEG(int size) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outLen = 0;
  // With a null buffer libjpeg allocates and grows the output itself, and leaves it to the caller
  // to free.
  jpeg_mem_dest(&c, &out, &outLen);
  c.image_width = JDIMENSION(size);
  c.image_height = JDIMENSION(size);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Must follow the colour space assignment, from which it derives the defaults, and precede the
  // quality setting, which it would otherwise reset.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  jpeg_start_compress(&c, TRUE);
  // A single row is enough, since the picture has one colour; it is passed again for each
  // scanline.
  std::string row;
  for (int x = 0; x < size; x++) row += "\x30\x60\xd0";
  while (c.next_scanline < c.image_height) {
    JSAMPROW p = reinterpret_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&c, &p, 1);
  }
  // `out` and `outLen` are final only after this call, so the copy has to come after it.
  jpeg_finish_compress(&c);
  std::string jpg(reinterpret_cast<char*>(out), outLen);
  jpeg_destroy_compress(&c);
  // jpeg_destroy_compress does not release the output buffer, so it is freed here, after its bytes
  // have been copied.
  std::free(out);
  return jpg;
}

}  // namespace tarvik::testing
