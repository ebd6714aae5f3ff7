#include "music/media_key.h"

#include <gtest/gtest.h>

namespace tarvik::music {
namespace {

TEST(MediaKey, FoldsCaseSpaceAndSubSecondLength) {
  EXPECT_EQ(Norm("Some  Artist"), "someartist");
  EXPECT_EQ(Norm(" ÄBC\u3000d\te "), "äbcde");
  std::string k = MediaKey("Song", "Artist", "Album", 215000);
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(MediaKey(" song", "ART IST", "album ", 215999), k);
  EXPECT_NE(MediaKey("Song", "Artist", "Album", 216000), k);
  // The NUL separators keep the fields apart: moving text between fields changes the key.
  EXPECT_NE(MediaKey("Songa", "rtist", "Album", 215000), k);
  // sha256("song\0artist\0album\0215"), first 16 bytes.
  EXPECT_EQ(k, "31863ca12da083afed013382156f07f5");
}

}  // namespace
}  // namespace tarvik::music
