/*
 * Pins down how ParseURL splits an address into its parts and which inputs it refuses. Shapes
 * compares the fields of accepted addresses, Errors wants no value at all, and the last test shows
 * that EscapedPath builds on the path as written, since the decoded one has lost the difference
 * between "%2F" and "/".
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(ParseURL, Shapes) {
  struct Case {
    const char* in;
    const char* scheme;
    // Filled when no slash follows the scheme's colon: "file:rel/p" gives "rel/p" and leaves the
    // path empty.
    const char* opaque;
    // Without user info or brackets: "[::1]" gives "::1".
    const char* host;
    const char* port;
    const char* path;
    const char* query;
  } cases[] = {
      {"FILE:///home/a%20b/c.png", "file", "", "", "", "/home/a b/c.png", ""},
      {"file:///x/a%2Fb", "file", "", "", "", "/x/a/b", ""},
      {"file://host/x", "file", "", "host", "", "/x", ""},
      {"file:rel/p", "file", "rel/p", "", "", "", ""},
      {"data:image/png;base64,iVBO+/=", "data", "image/png;base64,iVBO+/=", "", "", "", ""},
      {"https://p1.music.126.net/a/b.jpg?x=1#frag", "https", "", "p1.music.126.net", "", "/a/b.jpg", "x=1"},
      {"http://p1.example@evil.example:8443/x", "http", "", "evil.example", "8443", "/x", ""},
      {"https://[::1]:443/x", "https", "", "::1", "443", "/x", ""},
      {"https://host:/x", "https", "", "host", "", "/x", ""},
      {"/just/a/path", "", "", "", "", "/just/a/path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    // Must stop the test on failure, because the lines below dereference `u`.
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
  }
}

TEST(ParseURL, Errors) {
  // "a:b/c#%g0" fails only through its fragment, so escapes are checked there too.
  for (const char* in : {"file:///a%zz", "file:///a%2", "https://h:8x/", "https://[::1/x", ":nothing",
                         "https://ho st/x", "https://%41.example/", "file:///a\nb", "a:b/c#%g0",
                         "https://us er@h/"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseURL(in));
  }
}

TEST(ParseURL, EscapedPathKeepsValidEscapesAndEscapesTheRest) {
  EXPECT_EQ(ParseURL("https://h/a%2Fb/c%20d")->EscapedPath(), "/a%2Fb/c%20d");
  // The character takes three bytes in UTF-8, and each byte gets its own escape.
  EXPECT_EQ(ParseURL("https://h/a b/周")->EscapedPath(), "/a%20b/%E5%91%A8");
}

}  // namespace
}  // namespace tarvik
