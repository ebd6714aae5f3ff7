#include "desktop/icon_input.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tarvik::desktop {
namespace {

constexpr std::string_view kGzipMagic = "\x1f\x8b";
constexpr std::string_view kPNGMagic = "\x89PNG\r\n\x1a\n";

uint32_t be32(std::string_view d, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}
uint32_t be16(std::string_view d, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 8) |
         static_cast<unsigned char>(d[at + 1]);
}
uint32_t le16(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8);
}

Result<RasterInfo> pngHeader(std::string_view d) {
  // Signature, then the IHDR chunk: length 13, type, width, height, bit depth, colour type, ...
  if (d.size() < 8 + 8 + 13) return Error("png: unexpected EOF");
  if (be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return Error("png: invalid format: missing IHDR");
  uint32_t w = be32(d, 16), h = be32(d, 20);
  // Widths and heights are 31-bit values (the PNG standard, section 11.2.2).
  if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) {
    return Error("png: invalid format: invalid width or height");
  }
  auto depth = static_cast<unsigned char>(d[24]);
  auto color = static_cast<unsigned char>(d[25]);
  bool ok = false;
  switch (color) {
    case 0:  // grey
      ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:  // palette
      ok = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:  // RGB
    case 4:  // grey + alpha
    case 6:  // RGBA
      ok = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!ok) return Error(fmt::format("png: unsupported feature: bit depth {}, color type {}", depth, color));
  return RasterInfo{RasterFormat::kPNG, static_cast<int64_t>(w), static_cast<int64_t>(h)};
}

Result<RasterInfo> gifHeader(std::string_view d) {
  // "GIF87a" or "GIF89a", the logical screen's width and height (little-endian), flags, background,
  // aspect ratio.
  if (d.size() < 13) return Error("gif: unexpected EOF");
  return RasterInfo{RasterFormat::kGIF, le16(d, 6), le16(d, 8)};
}

Result<RasterInfo> jpegHeader(std::string_view d) {
  // Segments after SOI: 0xFF, marker, big-endian length (counting itself), payload; the size is in the first
  // start-of-frame segment (SOF0–SOF15 but DHT 0xC4, JPG 0xC8 and DAC 0xCC). Bytes that are not 0xFF
  // between segments are skipped, as libjpeg does; runs of 0xFF are fill bytes.
  size_t p = 2;
  for (;;) {
    while (p < d.size() && static_cast<unsigned char>(d[p]) != 0xFF) p++;
    while (p < d.size() && static_cast<unsigned char>(d[p]) == 0xFF) p++;
    if (p >= d.size()) return Error("jpeg: unexpected EOF");
    auto marker = static_cast<unsigned char>(d[p]);
    p++;
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return Error("jpeg: missing SOF marker");
    if (d.size() - p < 2) return Error("jpeg: unexpected EOF");
    uint32_t len = be16(d, p);
    if (len < 2) return Error("jpeg: invalid segment length");
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (len < 8) return Error("jpeg: invalid SOF length");
      if (d.size() - p < 7) return Error("jpeg: unexpected EOF");
      return RasterInfo{RasterFormat::kJPEG, be16(d, p + 5), be16(d, p + 3)};
    }
    if (d.size() - p < len) return Error("jpeg: unexpected EOF");
    p += len;
  }
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t cap) {
  if (path.find('\0') != std::string::npos) return Error("open " + path + ": invalid argument");
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + ": 不是普通文件");
  std::string out;
  // The size is a hint only (the file may grow or shrink while we read); the cap is what counts.
  out.reserve(std::min<size_t>(cap, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096));
  std::array<char, 65536> buf;
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), cap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadLimited(const std::string& path) {
  auto data = ReadRegularFile(path, kMaxIconFileBytes + 1);
  if (!data) return data.error();
  if (data->size() > kMaxIconFileBytes) return Error(fmt::format("图标文件超过 {} 字节上限", kMaxIconFileBytes));
  if (data->empty()) return Error("图标文件为空");
  return data;
}

bool IsGzip(std::string_view data) { return data.starts_with(kGzipMagic); }

bool LooksLikeSVG(std::string_view data) {
  if (IsGzip(data)) return true;
  std::string_view head = data.substr(0, kSVGSniffBytes);
  // A match must lie wholly inside the window.
  return head.find("<svg") != std::string_view::npos || head.find("<?xml") != std::string_view::npos;
}

Result<std::string> Gunzip(std::string_view data, size_t cap) {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot initialise zlib");
  struct Ender {
    z_stream* zs;
    ~Ender() { inflateEnd(zs); }
  } ender{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // The input is at most a few MiB (the file cap), far below zlib's 32-bit counters.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), 0xffffffffu));
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() < cap) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = buf.size() - zs.avail_out;
    out.append(buf.data(), std::min(got, cap - out.size()));
    if (rc == Z_STREAM_END) {
      // Another member may follow; trailing bytes that are not one fail in the next round.
      if (zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) return Error("gzip: cannot reset zlib");
      continue;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && got == 0)) {
      return Error("gzip: unexpected EOF");
    }
    if (rc != Z_OK) return Error(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
  }
  return out;
}

std::string ResolveCurrentColor(std::string_view svg) {
  constexpr std::string_view kWord = "currentColor";
  if (svg.find(kWord) == std::string_view::npos) return std::string(svg);
  static const RE2 styleRule = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return RE2(R"(\.ColorScheme-Text\s*\{[^}]*?color\s*:\s*(#[0-9a-fA-F]{3,8}|[a-zA-Z]+))", o);
  }();
  // RE2 in UTF-8 mode gives up on classes at invalid bytes; matching treats them as U+FFFD instead.
  std::string text = SanitizeUTF8(svg);
  std::string colour;
  if (!RE2::PartialMatch(text, styleRule, &colour)) colour = kDefaultCurrentColor;
  std::string out;
  out.reserve(svg.size());
  size_t from = 0;
  for (size_t at; (at = svg.find(kWord, from)) != std::string_view::npos; from = at + kWord.size()) {
    out.append(svg.substr(from, at - from));
    out += colour;
  }
  out.append(svg.substr(from));
  return out;
}

Result<RasterInfo> ParseRasterHeader(std::string_view data) {
  if (data.starts_with(kPNGMagic)) return pngHeader(data);
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return gifHeader(data);
  if (data.starts_with("\xff\xd8")) return jpegHeader(data);
  return Error("image: unknown format");
}

Result<void> CheckRasterSize(const RasterInfo& info) {
  if (info.width <= 0 || info.height <= 0) return Error("图标位图尺寸非法");
  if (info.width > kMaxRasterSide || info.height > kMaxRasterSide) {
    return Error(fmt::format("图标位图过大（{}×{}，上限 {}×{}）", info.width, info.height, kMaxRasterSide,
                             kMaxRasterSide));
  }
  return Ok();
}

}  // namespace tarvik::desktop
