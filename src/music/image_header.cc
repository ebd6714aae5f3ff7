#include "music/image_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tarvik::music {
namespace {

// A JPEG's frame header may sit behind large EXIF, ICC or thumbnail segments; a header further in than
// this is not looked for.
constexpr uint64_t kMaxHeaderOffset = 16 << 20;

// Random access to the bytes of an image: Read fills `out` with exactly `n` bytes at `off`, or fails.
class source {
 public:
  virtual ~source() = default;
  virtual bool Read(uint64_t off, size_t n, std::string_view& out) = 0;
};

class memSource : public source {
 public:
  explicit memSource(std::string_view b) : b_(b) {}
  bool Read(uint64_t off, size_t n, std::string_view& out) override {
    if (off > b_.size() || b_.size() - off < n) return false;
    out = b_.substr(off, n);
    return true;
  }

 private:
  std::string_view b_;
};

// Reads the file in windows of at least 4 KiB, so that walking a run of small JPEG segments costs one
// pread per window while a header at the very start costs one small read.
class fileSource : public source {
 public:
  explicit fileSource(int fd) : fd_(fd) {}
  bool Read(uint64_t off, size_t n, std::string_view& out) override {
    if (off < start_ || off - start_ > buf_.size() || buf_.size() - (off - start_) < n) {
      if (!fill(off, std::max(n, kChunk)) || buf_.size() < n) return false;
    }
    out = std::string_view(buf_).substr(off - start_, n);
    return true;
  }

 private:
  static constexpr size_t kChunk = 4096;

  bool fill(uint64_t off, size_t want) {
    start_ = off;
    buf_.resize_and_overwrite(want, [&](char* p, size_t n) {
      size_t got = 0;
      while (got < n) {
        ssize_t r = ::pread(fd_, p + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      return got;
    });
    return !buf_.empty();
  }

  int fd_;
  std::string buf_;
  uint64_t start_ = 0;
};

uint32_t be32(std::string_view b, size_t i) {
  return uint32_t(uint8_t(b[i])) << 24 | uint32_t(uint8_t(b[i + 1])) << 16 | uint32_t(uint8_t(b[i + 2])) << 8 |
         uint32_t(uint8_t(b[i + 3]));
}
uint32_t be16(std::string_view b, size_t i) { return uint32_t(uint8_t(b[i])) << 8 | uint32_t(uint8_t(b[i + 1])); }
uint32_t le16(std::string_view b, size_t i) { return uint32_t(uint8_t(b[i])) | uint32_t(uint8_t(b[i + 1])) << 8; }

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

constexpr std::string_view kPNGSig = "\x89PNG\r\n\x1a\n";

// PNG: the signature, then IHDR as the first chunk (length 13, CRC checked): width and height as 32-bit
// big-endian numbers, both above 0, with a bit depth that fits the colour type. A paletted image also
// needs its PLTE chunk before the first IDAT.
std::optional<ImageDims> pngSize(source& src) {
  std::string_view b;
  if (!src.Read(0, 33, b) || b.substr(0, 8) != kPNGSig) return std::nullopt;
  if (be32(b, 8) != 13 || b.substr(12, 4) != "IHDR") return std::nullopt;
  if (crc32(b.substr(12, 17)) != be32(b, 29)) return std::nullopt;
  uint32_t w = be32(b, 16), h = be32(b, 20);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return std::nullopt;
  int depth = uint8_t(b[24]), colour = uint8_t(b[25]), interlace = uint8_t(b[28]);
  bool depthFits = false;
  switch (colour) {
    case 0:
      depthFits = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      depthFits = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      depthFits = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!depthFits || uint8_t(b[26]) != 0 || uint8_t(b[27]) != 0 || interlace > 1) return std::nullopt;
  if (colour == 3) {
    uint64_t off = 33;
    for (;;) {
      std::string_view head;
      if (off > kMaxHeaderOffset || !src.Read(off, 8, head)) return std::nullopt;
      std::string_view type = head.substr(4, 4);
      if (type == "PLTE") break;
      if (type == "IDAT" || type == "IEND") return std::nullopt;
      off += 12 + uint64_t(be32(head, 0));
    }
  }
  return ImageDims{w, h};
}

// GIF: "GIF87a" or "GIF89a", the logical screen's width and height (16-bit little-endian), and the
// global colour table when the screen's flags announce one.
std::optional<ImageDims> gifSize(source& src) {
  std::string_view b;
  if (!src.Read(0, 13, b) || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return std::nullopt;
  uint8_t flags = uint8_t(b[10]);
  ImageDims d{le16(b, 6), le16(b, 8)};
  if (flags & 0x80) {
    size_t table = 3u << ((flags & 7) + 1);
    std::string_view t;
    if (!src.Read(13, table, t)) return std::nullopt;
  }
  return d;
}

// JPEG: SOI, then marker segments up to the first frame header. Fill bytes (0xFF runs) and stray bytes
// between segments are skipped as decoders do; standalone markers (RSTn, TEM, a stuffed 0xFF00) carry no
// length. SOF0–SOF2 give the size; the other frame types (lossless, arithmetic, hierarchical) are not
// understood, and reaching the scan or the end of the image first means there is no usable header.
std::optional<ImageDims> jpegSize(source& src) {
  std::string_view b;
  if (!src.Read(0, 2, b) || b != "\xFF\xD8") return std::nullopt;
  uint64_t off = 2;
  for (;;) {
    if (off > kMaxHeaderOffset) return std::nullopt;
    // Find 0xFF, then the marker byte after any fill bytes.
    if (!src.Read(off, 1, b)) return std::nullopt;
    if (uint8_t(b[0]) != 0xFF) {
      ++off;
      continue;
    }
    uint8_t marker = 0xFF;
    while (marker == 0xFF) {
      ++off;
      if (off > kMaxHeaderOffset || !src.Read(off, 1, b)) return std::nullopt;
      marker = uint8_t(b[0]);
    }
    ++off;
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // SOI again, EOI or the scan before any frame header; or a reserved marker no encoder writes.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker < 0xC0) return std::nullopt;
    if (!src.Read(off, 2, b)) return std::nullopt;
    uint32_t n = be16(b, 0);
    if (n < 2) return std::nullopt;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // precision, height, width, component count, then three bytes per component (1, 3 or 4 of them).
      if (!src.Read(off + 2, n - 2, b) || n - 2 < 6) return std::nullopt;
      uint32_t comps = uint8_t(b[5]);
      if (uint8_t(b[0]) != 8 || (comps != 1 && comps != 3 && comps != 4) || n - 2 != 6 + 3 * comps) {
        return std::nullopt;
      }
      return ImageDims{be16(b, 3), be16(b, 1)};
    }
    if ((marker >= 0xC3 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return std::nullopt;
    }
    off += n;
  }
}

std::optional<ImageDims> sizeFrom(source& src) {
  std::string_view b;
  if (!src.Read(0, 2, b)) return std::nullopt;
  switch (uint8_t(b[0])) {
    case 0x89:
      return pngSize(src);
    case 'G':
      return gifSize(src);
    case 0xFF:
      return jpegSize(src);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<ImageDims> ImageSize(std::string_view bytes) {
  memSource src(bytes);
  return sizeFrom(src);
}

int64_t ImageShortSide(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st {};
  std::optional<ImageDims> d;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    fileSource src(fd);
    d = sizeFrom(src);
  }
  ::close(fd);
  return d ? std::min(d->width, d->height) : 0;
}

bool HasImageSignature(std::string_view head) {
  if (head.starts_with(kPNGSig) || head.starts_with("\xFF\xD8\xFF") || head.starts_with("GIF87a") ||
      head.starts_with("GIF89a")) {
    return true;
  }
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return true;
  // "BM" alone is too common a start of text; a BMP also names one of the known DIB header sizes.
  if (head.size() >= 18 && head.starts_with("BM")) {
    uint32_t dib = uint32_t(uint8_t(head[14])) | uint32_t(uint8_t(head[15])) << 8 |
                   uint32_t(uint8_t(head[16])) << 16 | uint32_t(uint8_t(head[17])) << 24;
    return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
  }
  return false;
}

}  // namespace tarvik::music
