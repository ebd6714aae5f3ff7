// The agent's checks on icon bytes before anything decodes them: SVG sniffing, capped gzip, the
// "currentColor" rewrite, raster headers and the size bound, and reads that never block on a named pipe.
#include "desktop/icon_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "tests/support/temp_dir.h"

namespace tarvik::desktop {
namespace {

using testing::TempDir;

// Adding 16 to MAX_WBITS makes zlib write the gzip header and CRC-32 trailer that Gunzip expects,
// in place of its own wrapper. The buffer is sized from deflateBound, so one deflate call with
// Z_FINISH completes the stream, and total_out then trims the unused tail.
std::string gzipOf(std::string_view s) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, s.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A PNG signature and IHDR chunk declaring `w` × `h`, 8-bit RGBA (the CRC is not checked here).
std::string pngHeader(uint32_t w, uint32_t h, char depth = 8, char color = 6) {
  // The explicit length keeps the embedded zero bytes, at which a plain C-string constructor would
  // stop: 8 bytes of signature, 4 of chunk length (13) and 4 of chunk type make 16.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {w, h}) {
    // PNG integers are big-endian, so the high byte goes first: 300 becomes 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  }
  s += depth;
  s += color;
  s += std::string("\0\0\0\0\0\0\0", 7);
  return s;
}

// The whole marker has to fit in the window: after 500 spaces "<svg" ends at byte 504 and counts,
// after 509 it would end at byte 513 and does not.
TEST(LooksLikeSVG, SniffsTheFirst512Bytes) {
  struct tc {
    std::string data;
    bool svg;
  } const cases[] = {
      {"<svg xmlns='…'/>", true},
      {"<?xml version='1.0'?><svg/>", true},
      {"\x1f\x8b rest does not matter", true},
      {std::string(500, ' ') + "<svg", true},
      {std::string(509, ' ') + "<svg", false},  // starts inside, ends past the window
      {std::string(600, ' ') + "<svg", false},
      {"\x89PNG\r\n\x1a\n", false},
      {"<SVG upper case is not SVG>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 30));
    EXPECT_EQ(LooksLikeSVG(c.data), c.svg);
  }
}

TEST(Gunzip, InflatesUpToTheCapAndRefusesBrokenStreams) {
  std::string doc = "<svg>" + std::string(100000, 'x') + "</svg>";
  std::string gz = gzipOf(doc);
  auto whole = Gunzip(gz, kMaxSVGBytes);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(*whole, doc);

  // A bomb stops at the cap, without an error and without inflating the rest.
  auto cut = Gunzip(gzipOf(std::string(10 << 20, 'a')), kMaxSVGBytes);
  // The source is 10 MiB, so a result of exactly 4194304 bytes shows that the cut falls on the cap
  // itself.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kMaxSVGBytes);

  // Members one after another are one document.
  auto two = Gunzip(gzipOf("<svg>") + gzipOf("</svg>"), 100);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, "<svg></svg>");

  // Half the bytes leave a valid gzip header and the start of the deflate data, so inflation
  // begins normally and then runs out of input.
  auto truncated = Gunzip(gz.substr(0, gz.size() / 2), kMaxSVGBytes);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Text(), "gzip: unexpected EOF");

  std::string corrupt = gz;
  // The trailer is 8 bytes, CRC-32 then length, so the sixth byte from the end is the third of the
  // CRC.
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  ASSERT_FALSE(Gunzip(corrupt, kMaxSVGBytes));
  // The third header byte names the compression method, and gzip data uses 8 (deflate); 9 is
  // refused although the signature matches.
  ASSERT_FALSE(Gunzip("\x1f\x8b\x09 not a gzip header", kMaxSVGBytes));
  // Bytes after a finished member are taken as the start of another one, so trailing text is an
  // error and is not ignored.
  ASSERT_FALSE(Gunzip(gz + "trailing garbage", kMaxSVGBytes));
}

// Each expectation is the complete text, which also checks that the style rule and the invalid
// bytes survive as they were.
TEST(ResolveCurrentColor, TakesTheTextClassColourOrTheDefault) {
  struct tc {
    const char* name;
    std::string in;
    std::string want;
  } const cases[] = {
      {"rule with hex colour", "<style>.ColorScheme-Text { color:#232629; }</style><path fill='currentColor'/>",
       "<style>.ColorScheme-Text { color:#232629; }</style><path fill='#232629'/>"},
      {"named colour, every occurrence",
       ".ColorScheme-Text{color: white} a=currentColor b=currentColor", ".ColorScheme-Text{color: white} a=white b=white"},
      {"no rule", "<path fill='currentColor'/>", "<path fill='#bebebe'/>"},
      {"the rule's colour key may be any *color", ".ColorScheme-Text { stop-color: blue } currentColor",
       ".ColorScheme-Text { stop-color: blue } blue"},
      {"a rule that closes before a colour", ".ColorScheme-Text { fill: red } color: green currentColor",
       ".ColorScheme-Text { fill: red } color: green #bebebe"},
      {"invalid UTF-8 inside the rule still matches",
       ".ColorScheme-Text { font: \xff\xfe; color: #abc } currentColor \xff",
       ".ColorScheme-Text { font: \xff\xfe; color: #abc } #abc \xff"},
      {"without currentColor nothing changes, bad bytes included", "<svg \xff/>", "<svg \xff/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolveCurrentColor(c.in), c.want);
  }
}

TEST(ParseRasterHeader, ReadsSizesAndRefusesBrokenHeaders) {
  // A JPEG start: SOI, fill bytes, an APP0 segment, a stray byte, then SOF2 (progressive) of 300 × 200.
  std::string jpeg("\xff\xd8\xff\xff\xe0\x00\x06JFIF\x00\xff\xc2\x00\x11\x08\x00\xc8\x01\x2c\x03", 22);
  // The APP0 length 00 06 counts its own two bytes, so "JFIF" is all of its data. The frame holds
  // its height first, 00 c8 = 200, then its width, 01 2c = 300. Its declared length of 17 runs
  // past the end of the string, so the size must be accepted without the rest of the segment.
  struct tc {
    const char* name;
    std::string data;
    bool ok;
    RasterFormat format;
    int64_t w, h;
  } const cases[] = {
      {"png", pngHeader(48, 32), true, RasterFormat::kPNG, 48, 32},
      {"png palette", pngHeader(7, 9, 4, 3), true, RasterFormat::kPNG, 7, 9},
      {"png bomb header still parses", pngHeader(50000, 50000), true, RasterFormat::kPNG, 50000, 50000},
      {"png zero width", pngHeader(0, 5), false, {}, 0, 0},
      {"png width over 31 bits", pngHeader(0x80000000u, 5), false, {}, 0, 0},
      {"png bad depth for RGBA", pngHeader(4, 4, 4, 6), false, {}, 0, 0},
      {"png cut in IHDR", pngHeader(4, 4).substr(0, 20), false, {}, 0, 0},
      {"gif", std::string("GIF89a\x40\x01\xf0\x00\x80\x00\x00", 13), true, RasterFormat::kGIF, 320, 240},
      {"gif cut", "GIF87a\x01\x00", false, {}, 0, 0},
      {"jpeg", jpeg, true, RasterFormat::kJPEG, 300, 200},
      {"jpeg cut before its frame", jpeg.substr(0, 12), false, {}, 0, 0},
      {"jpeg scan before frame", std::string("\xff\xd8\xff\xda\x00\x02", 6), false, {}, 0, 0},
      {"jpeg zero-length segment", std::string("\xff\xd8\xff\xe1\x00\x00", 6), false, {}, 0, 0},
      {"bmp is not ours", "BM\x36\x00\x00\x00", false, {}, 0, 0},
      {"text", "hello", false, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRasterHeader(c.data);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    // Refused cases hold placeholders in format, w and h, so there is nothing further to compare.
    if (!c.ok) continue;
    EXPECT_EQ(r->format, c.format);
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
  }
  EXPECT_EQ(ParseRasterHeader("hello").error().Text(), "image: unknown format");
}

// The bound is inclusive and applies to each side alone: 4096 passes, 4097 × 16 does not. A zero
// side has an error text of its own.
TEST(CheckRasterSize, RefusesImagesOver4096OnASide) {
  EXPECT_TRUE(CheckRasterSize({RasterFormat::kPNG, 4096, 4096}));
  EXPECT_TRUE(CheckRasterSize({RasterFormat::kGIF, 1, 4096}));
  auto big = CheckRasterSize({RasterFormat::kPNG, 50000, 50000});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "图标位图过大（50000×50000，上限 4096×4096）");
  EXPECT_FALSE(CheckRasterSize({RasterFormat::kJPEG, 4097, 16}));
  EXPECT_EQ(CheckRasterSize({RasterFormat::kGIF, 0, 16}).error().Text(), "图标位图尺寸非法");
}

// The two large files differ by one byte around the limit: 4194304 bytes are returned whole,
// 4194305 are refused and not cut short.
TEST(ReadLimited, CapsSizeAndNeverBlocks) {
  TempDir dir;
  dir.Write("ok.svg", "<svg/>");
  dir.Write("empty.png", "");
  dir.Write("big.png", std::string(kMaxIconFileBytes + 1, 'x'));
  dir.Write("limit.png", std::string(kMaxIconFileBytes, 'x'));
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);

  EXPECT_EQ(ReadLimited(dir / "ok.svg").value_or(""), "<svg/>");
  EXPECT_EQ(ReadLimited(dir / "limit.png").value_or("").size(), kMaxIconFileBytes);
  EXPECT_EQ(ReadLimited(dir / "big.png").error().Text(), "图标文件超过 4194304 字节上限");
  EXPECT_EQ(ReadLimited(dir / "empty.png").error().Text(), "图标文件为空");
  auto missing = ReadLimited(dir / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrKind::kNotExist));
  // With no writer on the pipe a blocking open would wait forever; a directory is refused the same way.
  EXPECT_EQ(ReadLimited(dir / "pipe.png").error().Text(), dir / "pipe.png" + ": 不是普通文件");
  EXPECT_FALSE(ReadLimited(dir.Path()));
}

}  // namespace
}  // namespace tarvik::desktop
