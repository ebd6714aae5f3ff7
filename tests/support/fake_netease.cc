/*
 * Assembles PNG bytes by hand and serves them from a TLS image host, next to an API stub that
 * returns canned strings. The constructor brings up the API stub before the image server, because
 * the image handler asks the stub for its URL when it redirects. Requests arrive on server
 * threads, so the recorded requests and the canned replies are touched only under mu_. The
 * destructor takes the image server down first for the same reason.
 */
#include "tests/support/fake_netease.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "base/escape.h"
#include "base/json.h"
#include "http/server.h"
#include "tests/support/throwaway_cert.h"

namespace tarvik::testing {
namespace {

using namespace std::chrono_literals;

// Big-endian, as PNG lengths and checksums and the zlib trailer need: 640 becomes 00 00 02 80.
void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The table is built once, on the first call; the language makes that initialization thread-safe,
// which matters because image handlers build pictures on server threads.
uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = table[(c ^ uint8_t(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The length counts only the data, while the CRC covers type and data together. An empty chunk
// such as IEND therefore still has a CRC, taken over its four type letters.
void chunk(std::string& png, std::string_view type, std::string_view data) {
  put32(png, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  png.append(body);
  put32(png, crc32(body));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlibStored(std::string_view raw) {
  std::string out = "\x78\x01";
  // The body runs before any size test, so empty input still gives one final block of length 0.
  // The raw data of a 1024 × 1024 picture, 1024 rows of 129 bytes or 132096 in all, splits into
  // blocks of 65535, 65535 and 1026.
  do {
    // A stored block has a 16-bit length field, hence the limit.
    size_t n = std::min<size_t>(raw.size(), 65535);
    bool last = n == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    // The length is followed by its complement, both low byte first: 1026 (0x0402) is written as
    // 02 04 FD FB.
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(raw.substr(0, n));
    raw.remove_prefix(n);
    if (last) break;
  } while (true);
  return out;
}

uint32_t adler32(std::string_view data) {
  uint32_t a = 1, b = 0;
  for (char c : data) {
    // Without the cast, a byte such as 0xAA would be added as a negative number where char is
    // signed, and the checksum would be wrong. One byte 0x55 gives a = b = 86, so the result is
    // 0x00560056.
    a = (a + uint8_t(c)) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// "param=<n>y<n>" of a raw query; 0 when absent or malformed.
uint32_t paramSize(std::string_view query) {
  std::string p = QueryValue(query, "param");
  size_t y = p.find('y');
  uint32_t n = 0;
  // Only the number before 'y' is used, so "640y480" gives 640 and the picture is square. A number
  // too large for 32 bits counts as malformed.
  if (y == std::string::npos || std::from_chars(p.data(), p.data() + y, n).ec != std::errc()) return 0;
  return n;
}

std::string quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

}  // namespace

std::string MakePNG(uint32_t width, uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // Given as a list of characters because a string literal would end at its first zero byte.
  ihdr.append({'\x01', '\x00', '\x00', '\x00', '\x00'});  // 1 bit, greyscale, deflate, no filter, no interlace
  chunk(png, "IHDR", ihdr);
  // Rounds up to whole bytes: 9 pixels need 2, so the row takes 3. Widening first keeps the sum
  // from wrapping at 32 bits.
  size_t row = 1 + (size_t(width) + 7) / 8;  // filter byte, then the bits
  std::string raw;
  raw.reserve(row * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    // The two patterns are each other's inverse, so the picture is a checkerboard of single
    // pixels.
    for (size_t x = 1; x < row; ++x) raw.push_back(static_cast<char>(y % 2 ? 0xAA : 0x55));
  }
  std::string z = zlibStored(raw);
  // The checksum is taken over the raw rows, not over the stored blocks that wrap them.
  put32(z, adler32(raw));
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

FakeNetease::FakeNetease(const TempDir& scratch) {
  api_ = std::make_unique<StubServer>([this](const StubRequest& req, StubConn& c) {
    int status;
    std::string body;
    {
      // Status and body are copied under the lock and sent after it is released, so a slow client
      // can't hold up a test that sets replies. Unknown routes are recorded too, which is how a
      // followed redirect to "/stolen" shows up.
      std::lock_guard lk(mu_);
      apiRequests_.push_back({req.target, req.Header("Referer"), req.Header("User-Agent")});
      if (req.Path() == "/api/search/get") {
        status = searchStatus_, body = searchBody_;
      } else if (req.Path() == "/api/song/detail") {
        status = detailStatus_, body = detailBody_;
      } else {
        status = 404, body = "no such route";
      }
    }
    c.Reply(status, status == 200 ? "OK" : "Oops", "application/json", body);
  });

  auto ca = MakeCA("fake NetEase CA");
  auto leaf = MakeServerCert(ca, "p1." + std::string(ImageDomain()));
  caFile_ = scratch / "netease-ca.pem";
  scratch.Write("netease-ca.pem", ca.certPEM);
  auto id = httpd::NewTLSIdentity(leaf.certPEM, leaf.keyPEM);
  // A throw here skips the destructor below, but api_ is already a complete member and its own
  // destructor stops the stub.
  if (!id) throw std::runtime_error(id.error().Text());
  httpd::ServerOptions o;
  o.tls = *id;
  o.handler = [this](httpd::ResponseWriter& w, httpd::Request& r) {
    {
      std::lock_guard lk(mu_);
      std::string target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
      imageRequests_.push_back({target, r.header.Get("Referer"), r.header.Get("User-Agent")});
    }
    uint32_t size = paramSize(r.rawQuery);
    if (size == 0) size = 640;  // the host's original size when none is asked for
    std::vector<std::string_view> parts;
    std::string_view path = r.path;
    // Splits the path into views of r.path: "/slow/50/size/100" becomes "slow", "50", "size",
    // "100".
    while (!path.empty()) {
      path.remove_prefix(path.front() == '/' ? 1 : 0);
      size_t slash = path.find('/');
      parts.push_back(path.substr(0, slash));
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    // Text that isn't a number, or a missing value, leaves n at 0.
    auto number = [](std::string_view s) {
      uint32_t n = 0;
      std::from_chars(s.data(), s.data() + s.size(), n);
      return n;
    };
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string_view next = i + 1 < parts.size() ? parts[i + 1] : "";
      // "slow" and "size" let the loop go on, while the other knobs answer at once. A wait must
      // therefore come first: "/slow/50/status/404" waits, "/status/404/slow/50" does not.
      if (parts[i] == "slow") {
        if (!r.ctx.Sleep(std::chrono::milliseconds(number(next)))) return;
      } else if (parts[i] == "size") {
        size = number(next);
      } else if (parts[i] == "status") {
        w.WriteHeader(static_cast<int>(number(next)));
        w.Write("not here\n");
        return;
      } else if (parts[i] == "big") {
        std::string body = MakePNG(2000, 2000);
        // The picture is about half a megabyte, so this only grows it, with zeros after the IEND
        // chunk.
        body.resize(9 << 20, '\0');
        w.Write(body);
        return;
      } else if (parts[i] == "empty") {
        return;
      } else if (parts[i] == "redirect") {
        w.Header().Set("Location", api_->URL() + "/stolen");
        w.WriteHeader(302);
        return;
      }
    }
    w.Header().Set("Content-Type", "image/png");
    w.Write(MakePNG(size, size));
  };
  images_ = std::make_unique<httpd::Server>(std::move(o));
  // Listening before the thread starts lets a failure throw from the constructor.
  if (auto l = images_->Listen("127.0.0.1:0"); !l) throw std::runtime_error(l.error().Text());
  serving_ = std::make_unique<std::thread>([this] { (void)images_->Serve(); });
}

FakeNetease::~FakeNetease() {
  // Shutdown must come before the join, which waits for Serve to return.
  images_->Shutdown(100ms);
  serving_->join();
  api_->Stop();
}

std::string FakeNetease::PicURL(std::string_view path) const {
  return fmt::format("https://p1.{}:{}{}", ImageDomain(), images_->Port(), path);
}

Settings FakeNetease::SettingsFor() const {
  Settings s;
  s.neteaseAPI = api_->URL();
  s.neteaseSite = api_->URL() + "/";
  s.neteaseImageHost = std::string(ImageDomain());
  s.caFile = caFile_;
  // The entry holds the port chosen at start, so it fits only this instance.
  s.resolve = {fmt::format("p1.{}:{}:127.0.0.1", ImageDomain(), images_->Port())};
  return s;
}

void FakeNetease::SetSearch(int status, std::string body) {
  // Status and body change under one lock, so no reply pairs a new status with an old body.
  std::lock_guard lk(mu_);
  searchStatus_ = status;
  searchBody_ = std::move(body);
}

void FakeNetease::SetDetail(int status, std::string body) {
  std::lock_guard lk(mu_);
  detailStatus_ = status;
  detailBody_ = std::move(body);
}

std::string FakeNetease::SearchBody(const std::vector<std::string>& songs) {
  std::string list;
  // The songs go in as they are, without escaping, so each must already be valid JSON.
  for (const auto& s : songs) list += (list.empty() ? "" : ",") + s;
  return fmt::format(R"({{"result":{{"songs":[{}],"songCount":{}}},"code":200}})", list, songs.size());
}

std::string FakeNetease::DetailBody(int64_t id, std::string_view picURL) {
  return fmt::format(R"({{"songs":[{}],"equalizers":{{}},"code":200}})", Song(id, "x", 1000, {}, "a", picURL));
}

std::string FakeNetease::Song(int64_t id, std::string_view name, int64_t durationMs,
                              const std::vector<std::string>& artists, std::string_view album,
                              std::string_view picURL) {
  std::string list;
  // The separator depends on whether the list is still empty; no artists gives an empty array.
  for (const auto& a : artists) list += fmt::format(R"({}{{"name":{},"id":7}})", list.empty() ? "" : ",", quoted(a));
  return fmt::format(R"({{"id":{},"name":{},"duration":{},"artists":[{}],"album":{{"id":9,"name":{},"picUrl":{}}},"fee":8}})",
                     id, quoted(name), durationMs, list, quoted(album), quoted(picURL));
}

std::vector<FakeRequest> FakeNetease::APIRequests() const {
  // Returns a copy, which stays steady while server threads go on recording.
  std::lock_guard lk(mu_);
  return apiRequests_;
}

std::vector<FakeRequest> FakeNetease::ImageRequests() const {
  std::lock_guard lk(mu_);
  return imageRequests_;
}

}  // namespace tarvik::testing
