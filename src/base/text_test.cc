/*
 * Pins down the exact results of the text helpers in base/text.h, from trimming, splitting and
 * case mapping to number, host and IP parsing. Many tests loop over a local table of inputs and
 * expected results, with SCOPED_TRACE naming the current input in a failure message. Where a loop
 * dereferences an optional result, an assertion of its presence comes first. The tests share no
 * state and can run in any order.
 */
#include "base/text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tarvik {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(TrimSpace, RemovesOnlyUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\r\n x y \v\f", "x y"},
      {"\u00a0\u3000标题\u2028\u0085", "标题"},
      {"\u1680\u2000\u200a\u202f\u205f a \u2029", "a"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\ufeffx\u180e", "\ufeffx\u180e"},
      {"\xc2 x \xa0", "\xc2 x \xa0"},      // stray bytes are not spaces, even the halves of U+00A0
      {" \u00a0 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// The second argument is a set of characters, not a pair of matching quotes: the first text starts
// with a double quote and ends with a single one.
TEST(TrimChars, RemovesSetFromBothEnds) {
  EXPECT_EQ(TrimChars("\"'Adwaita\"'", "\"'"), "Adwaita");
  EXPECT_EQ(TrimChars("\"\"", "\""), "");
  EXPECT_EQ(TrimChars("a\"b", "\""), "a\"b");
}

TEST(Split, FieldsLinesAndSeparators) {
  EXPECT_EQ(Fields("  cpu  1 2\u3000 3\n"), (Pieces{"cpu", "1", "2", "3"}));
  EXPECT_EQ(Fields(" \u00a0 "), Pieces{});
  EXPECT_EQ(Fields("a\u200bb c"), (Pieces{"a\u200bb", "c"}));
  // Every ASCII space byte splits; stray bytes (halves of U+00A0 and U+0085) and other control bytes do not.
  EXPECT_EQ(Fields("\xa0x\x85 \t\v\f\r\ny\xc2\x1c\u0085z"), (Pieces{"\xa0x\x85", "y\xc2\x1c", "z"}));

  // At most one carriage return is dropped with the line feed, so "c\r\r\n" gives "c\r".
  EXPECT_EQ(Lines("a\nb\r\nc\r\r\nd"), (Pieces{"a", "b", "c\r", "d"}));
  EXPECT_EQ(Lines("a\n\nb\n"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(Lines(""), Pieces{});
  EXPECT_EQ(Lines("\r\n"), Pieces{""});
  std::string longLine(100000, 'x');
  // The views point into the joined temporary string, which lives until the comparison in the same
  // full expression is done.
  EXPECT_EQ(Lines(longLine + "\nend"), (Pieces{longLine, "end"}));

  // Four colons give five pieces, and empty text gives one empty piece, where Lines gives none.
  EXPECT_EQ(Split(":a::b:", ':'), (Pieces{"", "a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), Pieces{""});
}

TEST(Case, LowerAndFold) {
  struct Case {
    // Lower-casing looks at one code point at a time, so "ΣΑΣ" ends in σ and not in the word-final
    // ς. The last row splits its literal because a "b" right after \xff would be read as another
    // hex digit.
    std::string in, lower, fold;
  } cases[] = {
      {"İ", "i", "İ"},  // simple folding keeps U+0130; only the Turkic rule maps it
      {"ẞ", "ß", "ß"},
      {"ΣΑΣ", "σασ", "σασ"},
      {"ς", "ς", "σ"},
      {"Ǆǅ", "ǆǆ", "ǆǆ"},
      {"Ａ", "ａ", "ａ"},
      {"Ⅻ", "ⅻ", "ⅻ"},
      {"\u212a", "k", "k"},  // Kelvin sign
      {"ſ", "ſ", "s"},
      {"µ", "µ", "μ"},
      {"Ꭰꭰ", "ꭰꭰ", "ᎠᎠ"},  // Cherokee folds to the capitals
      {"ß", "ß", "ß"},      // simple folding never expands to "ss"
      {"a\xff" "b", "a\ufffdb", "a\ufffdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLowerUnicode(c.in), c.lower);
    EXPECT_EQ(CaseFold(c.in), c.fold);
  }
}

TEST(UTF8, InvalidBytesAreReplacedOneByOne) {
  struct Case {
    std::string in, sanitized;
  } cases[] = {
      {"ok 中文 😀", "ok 中文 😀"},
      {"\xe4\xb8", "\ufffd\ufffd"},            // cut short
      {"\xc0\xaf", "\ufffd\ufffd"},            // overlong
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // surrogate
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\ufffd"},                         // an encoded U+FFFD is valid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeUTF8(c.in), c.sanitized);
    // A text is valid exactly when sanitizing leaves it unchanged, which holds for an encoded
    // U+FFFD too.
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.sanitized);
  }
}

TEST(Escape, QueryAndPathSegment) {
  EXPECT_EQ(QueryEscape("a b~-_.:/+[]&=%周"), "a+b~-_.%3A%2F%2B%5B%5D%26%3D%25%E5%91%A8");
  EXPECT_EQ(PathEscape("a b$&+:=@/;,?!*'(#%"), "a%20b$&+:=@%2F%3B%2C%3F%21%2A%27%28%23%25");
}

TEST(Escape, FormEncodeSortsKeysStably) {
  EXPECT_EQ(FormEncode({{"type", "1"}, {"s", "Hello World 周"}, {"limit", "10"}}),
            "limit=10&s=Hello+World+%E5%91%A8&type=1");
  // Keys sort by byte value, so 'B' (0x42) comes before 'a' (0x61), and the two "a" pairs keep
  // their given order.
  EXPECT_EQ(FormEncode({{"b", "2"}, {"a", "x"}, {"B", "0"}, {"a", "y"}}), "B=0&a=x&a=y&b=2");
  EXPECT_EQ(FormEncode({{"ids", "[123]"}}), "ids=%5B123%5D");
}

TEST(ParseQuery, SkipsBadPiecesKeepsOrder) {
  // Of the nine pieces between '&' signs five survive: the empty one, the one with ';' and the two
  // with a malformed escape are dropped. Only the first '=' splits, so k has the value "v=w".
  auto q = ParseQuery("token=a%2fb+c&&x;y=1&bad=%zz&name&token=second&p=%E5%91%a8&k=v=w&%=1");
  std::multimap<std::string, std::string> want{
      {"token", "a/b c"}, {"name", ""}, {"token", "second"}, {"p", "周"}, {"k", "v=w"}};
  // Equal keys in a multimap stay in insertion order, so this also checks that "a/b c" comes
  // before "second".
  EXPECT_EQ(q, want);
  EXPECT_EQ(QueryValue("token=a%2fb+c&token=second", "token"), "a/b c");
  EXPECT_EQ(QueryValue("a=1", "missing"), "");
}

TEST(PercentDecode, PlusAndMalformedEscapes) {
  EXPECT_EQ(PercentDecode("a+b%20c", true).value(), "a b c");
  EXPECT_EQ(PercentDecode("a+b%2F", false).value(), "a+b/");
  for (std::string_view bad : {"%", "%2", "%zz", "a%g1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PercentDecode(bad, false).has_value());
  }
}

TEST(Base64, Variants) {
  // The 24 bits split into the values 62, 63, 63, 62, which the URL alphabet writes as '-' and
  // '_'.
  EXPECT_EQ(Base64URLEncode("\xfb\xff\xfe"), "-__-");
  // No padding is added: 128 bits need 22 characters of 6 bits, and 256 bits need 43.
  EXPECT_EQ(Base64URLEncode(std::string(16, 'x')).size(), 22u);
  EXPECT_EQ(Base64URLEncode(std::string(32, 'x')).size(), 43u);
  EXPECT_EQ(Base64StdEncode("hi?>"), "aGk/Pg==");
  EXPECT_EQ(Base64StdEncode("hi?"), "aGk/");
  EXPECT_EQ(Base64StdEncode("h"), "aA==");

  struct Case {
    // Line breaks are skipped, even between padding signs, but a blank is an error. In "aGl=" the
    // last letter is 37, binary 100101: its top four bits finish the byte 'i' and the other two
    // are dropped, so it decodes like "aGk=".
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"aGk/Pg==", "hi?>"},
      {"aGk/\r\nPg=\n=", "hi?>"},
      {"aGl=", "hi"},  // unused low bits are not checked
      {"", ""},
      {"aGk/Pg", std::nullopt},
      {"aGk/Pg==x", std::nullopt},
      {"aGk/Pg==aGk=", std::nullopt},
      {"aG k/Pg=", std::nullopt},
      {"aGk-Pg==", std::nullopt},
      {"aGk_Pg==", std::nullopt},
      {"a===", std::nullopt},
      {"aG=k", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Base64StdDecode(c.in);
    // Ends the test on a mismatch, so r is dereferenced below only when it holds a value.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }
}

TEST(Numbers, IntegerReaders) {
  EXPECT_EQ(ParseInt("010"), 10);
  EXPECT_EQ(ParseInt("+5"), 5);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775807"), INT64_MAX);
  for (std::string_view bad : {"", "+", " 5", "5 ", "1_000", "0x10", "１２", "9223372036854775808",
                               "-9223372036854775809"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseInt(bad), std::nullopt);
  }
  EXPECT_EQ(ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("007"), 7u);
  for (std::string_view bad : {"", "+5", "-0", "18446744073709551616", "1a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseUint(bad), std::nullopt);
  }
}

TEST(Numbers, FloatReader) {
  struct Case {
    // Hexadecimal input has a binary exponent: "-0x1.8p1" is -(1.5 * 2) = -3. A value too small
    // for a double, such as 1e-400, is accepted as 0.
    std::string in;
    double want;
  } good[] = {
      {"1.5e2", 150}, {".5", 0.5},        {"5.", 5},        {"1_000.5", 1000.5}, {"0x1p4", 16},
      {"-0x1.8p1", -3}, {"+2", 2},        {"1e-400", 0},    {"0X_1P-1", 0.5},   {"1E1_0", 1e10},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.in);
    ASSERT_TRUE(ParseFloat(c.in).has_value());
    EXPECT_EQ(*ParseFloat(c.in), c.want);
  }
  EXPECT_EQ(ParseFloat("-Infinity"), -INFINITY);
  EXPECT_EQ(ParseFloat("inF"), INFINITY);
  // NaN never equals itself, hence isnan; the fallback 0 makes a missing value fail the check.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value_or(0)));
  // Overflow is an error, unlike the underflow above, and hexadecimal input without an exponent is
  // refused.
  for (std::string_view bad : {"", " 1", "1 ", "0x10", "1e", "1e+", "1__0", "_1", "1_", "1_.5", "1._5", ".",
                               "1e400", "-1e400", "0x1p", "infin", "nan(1)", "1.2.3", "0b101", "1,5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseFloat(bad), std::nullopt);
  }
}

TEST(HostPort, Split) {
  struct Case {
    // The port is plain text and may be a name or empty. A host with colons of its own must stand
    // in brackets, which are removed.
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {":9099", true, "", "9099"},
      {"0.0.0.0:8443", true, "0.0.0.0", "8443"},
      {"[::]:9099", true, "::", "9099"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"host:", true, "host", ""},
      {"localhost:http", true, "localhost", "http"},
      {"8443", false, "", ""},
      {"[::1]", false, "", ""},
      {"", false, "", ""},
      {"::", false, "", ""},
      {"::1", false, "", ""},
      {"a:b:c", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a]:80", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  EXPECT_NE(SplitHostPort("8443").error().Text().find("missing port"), std::string::npos);
  EXPECT_NE(SplitHostPort("a:b:c").error().Text().find("too many colons"), std::string::npos);
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

TEST(IP, ParseAndText) {
  struct Case {
    std::string in;
    std::optional<std::string> text;
    bool v4 = false, loopback = false, linkLocal = false;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true, true, false},
      {"127.9.8.7", "127.9.8.7", true, true, false},
      {"::ffff:127.0.0.1", "127.0.0.1", true, true, false},
      {"::FFFF:169.254.1.1", "169.254.1.1", true, false, true},
      {"::1", "::1", false, true, false},
      {"FE80:0:0:0:0:0:0:1", "fe80::1", false, false, true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, false, false},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false, false, false},  // one zero group stays
      {"2001:0db8::0001", "2001:db8::1", false, false, false},
      {"::", "::", false, false, false},
      {"::1.2.3.4", "::102:304", false, false, false},
      {"fe80::1%eth0", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {std::string("1.2.3.4\0", 8), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.text.has_value());
    if (!ip) continue;
    EXPECT_EQ(ip->String(), *c.text);
    EXPECT_EQ(ip->v4, c.v4);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal);
  }
}

TEST(IP, NetworksAndSockaddr) {
  IPNet lan{*ParseIP("192.168.1.0"), 24};
  EXPECT_TRUE(lan.Contains(*ParseIP("192.168.1.77")));
  EXPECT_TRUE(lan.Contains(*ParseIP("::ffff:192.168.1.77")));
  EXPECT_FALSE(lan.Contains(*ParseIP("192.168.2.1")));
  // A 9-bit prefix ends inside the second byte: the top bit of 127 is 0 like the network's, that
  // of 128 is 1.
  IPNet odd{*ParseIP("10.0.0.0"), 9};
  EXPECT_TRUE(odd.Contains(*ParseIP("10.127.0.1")));
  EXPECT_FALSE(odd.Contains(*ParseIP("10.128.0.1")));
  IPNet v6{*ParseIP("fd00::"), 8};
  EXPECT_TRUE(v6.Contains(*ParseIP("fd12::1")));
  EXPECT_FALSE(v6.Contains(*ParseIP("10.0.0.1")));

  sockaddr_in6 sa6{};
  // The family tells which structure is behind the generic pointer. Dual-stack sockets report IPv4
  // peers in this mapped form.
  sa6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.1.2.3", &sa6.sin6_addr), 1);
  auto ip = IPFromSockaddr(reinterpret_cast<sockaddr*>(&sa6));
  ASSERT_TRUE(ip.has_value());
  EXPECT_TRUE(ip->v4);
  EXPECT_EQ(ip->String(), "10.1.2.3");
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // A text that merely starts with the other one is not equal.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace tarvik
