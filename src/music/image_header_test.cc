// Header sizes of real pictures made by ImageMagick (tools/cover_fixtures.sh), the same pictures cut short
// or damaged inside the test, and the signature check of the art route.
#include "music/image_header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/fake_music.h"
#include "tests/support/temp_dir.h"

namespace tarvik::music {
namespace {

using testing::ReadFileText;
using testing::TempDir;

std::string fixture(const std::string& name) {
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  return std::string(src ? src : ".") + "/src/music/testdata/cover/" + name;
}

TEST(ImageShortSide, RealPictures) {
  struct Case {
    const char* file;
    int64_t width, height;
  } cases[] = {
      {"rgb-450x600.png", 450, 600},         {"palette-300x300.png", 300, 300},
      {"baseline-320x200.jpg", 320, 200},    {"progressive-320x200.jpg", 320, 200},
      {"screen-120x90.gif", 120, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = ReadFileText(fixture(c.file));
    ASSERT_FALSE(bytes.empty());
    auto d = ImageSize(bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.width);
    EXPECT_EQ(d->height, c.height);
    EXPECT_EQ(ImageShortSide(fixture(c.file)), std::min(c.width, c.height));
  }
  // Pictures libpng's and libjpeg's encoders made in this process.
  EXPECT_EQ(ImageSize(testing::MakePNG(777))->width, 777);
  EXPECT_EQ(ImageSize(testing::MakeJPEG(333))->height, 333);
}

// Every prefix that ends before the size (and what must come with it) is complete gives nothing.
TEST(ImageSize, CutShortOrDamaged) {
  struct Case {
    const char* file;
    size_t needed;  // bytes up to the end of what the size depends on
  } cases[] = {
      {"rgb-450x600.png", 33},  // signature, IHDR and its CRC
      {"screen-120x90.gif", 13 + 3 * 2},  // logical screen and its two-colour table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = ReadFileText(fixture(c.file));
    for (size_t n = 0; n < c.needed; ++n) EXPECT_FALSE(ImageSize(bytes.substr(0, n))) << n << " bytes";
    EXPECT_TRUE(ImageSize(bytes.substr(0, c.needed)));
  }
  // JPEG: the frame header is the last thing read.
  for (const char* file : {"baseline-320x200.jpg", "progressive-320x200.jpg"}) {
    SCOPED_TRACE(file);
    std::string bytes = ReadFileText(fixture(file));
    size_t sof = bytes.find("\xFF\xC0", 2);
    if (sof == std::string::npos) sof = bytes.find("\xFF\xC2", 2);
    ASSERT_NE(sof, std::string::npos);
    size_t end = sof + 2 + (uint8_t(bytes[sof + 2]) << 8 | uint8_t(bytes[sof + 3]));
    for (size_t n = 0; n < end; ++n) EXPECT_FALSE(ImageSize(bytes.substr(0, n))) << n << " bytes";
    EXPECT_TRUE(ImageSize(bytes.substr(0, end)));
    // A lossless frame (SOF3) in place of it is not understood.
    std::string lossless = bytes;
    lossless[sof + 1] = '\xC3';
    EXPECT_FALSE(ImageSize(lossless));
  }
  // The palette of a paletted PNG belongs to its header.
  std::string paletted = ReadFileText(fixture("palette-300x300.png"));
  size_t plte = paletted.find("PLTE");
  ASSERT_NE(plte, std::string::npos);
  EXPECT_FALSE(ImageSize(paletted.substr(0, plte)));
  std::string png = ReadFileText(fixture("rgb-450x600.png"));
  png[30] ^= 1;  // IHDR's CRC
  EXPECT_FALSE(ImageSize(png));
  png = ReadFileText(fixture("rgb-450x600.png"));
  png[24] = 3;  // a bit depth that RGB does not have
  EXPECT_FALSE(ImageSize(png));
  EXPECT_FALSE(ImageSize("GIF87a"));
  EXPECT_FALSE(ImageSize("just some text, not a picture"));
}

// Large segments before the frame header (EXIF, ICC profiles), fill bytes and stray bytes between
// segments: the reader walks past all of them, also in a file where they span several read windows.
TEST(ImageShortSide, JPEGFrameHeaderBehindLargeSegments) {
  std::string jpeg = ReadFileText(fixture("baseline-320x200.jpg"));
  std::string segments;
  for (int i = 0; i < 4; ++i) {
    segments += "\xFF\xE1\xFF\xFF";  // APP1 with the largest length there is
    segments.append(0xFFFD, static_cast<char>('a' + i));
  }
  segments += "junk";          // stray bytes between segments
  segments += "\xFF\xFF\xFF";  // fill bytes before the next marker
  jpeg.insert(2, segments);
  TempDir dir;
  dir.Write("exif.jpg", jpeg);
  EXPECT_EQ(ImageShortSide(dir / "exif.jpg"), 200);
}

TEST(ImageShortSide, ZeroForWhatIsNoPicture) {
  TempDir dir;
  dir.Write("text.png", "-----BEGIN PRIVATE KEY-----\n");
  dir.Write("empty.jpg", "");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  // A named pipe with no writer would block a plain open; it must answer 0 at once.
  for (std::string path : {dir / "text.png", dir / "empty.jpg", dir / "pipe.png", dir.Path(), dir / "missing.png",
                           std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ImageShortSide(path), 0);
  }
}

TEST(HasImageSignature, PicturesOnly) {
  std::string bmp = "BM";
  bmp += std::string("\x46\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00", 16);
  struct Case {
    std::string head;
    bool want;
  } cases[] = {
      {ReadFileText(fixture("rgb-450x600.png")), true},
      {ReadFileText(fixture("baseline-320x200.jpg")), true},
      {ReadFileText(fixture("screen-120x90.gif")), true},
      {std::string("RIFF\x24\x00\x00\x00WEBPVP8 ", 16), true},
      {bmp, true},
      {"BMW service notes: tyres", false},
      {std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16), false},
      {"-----BEGIN PRIVATE KEY-----", false},
      {"\x89PNG", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 8));
    EXPECT_EQ(HasImageSignature(std::string_view(c.head).substr(0, kSignatureBytes)), c.want);
  }
}

}  // namespace
}  // namespace tarvik::music
