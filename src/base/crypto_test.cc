#include "base/crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace tarvik {
namespace {

TEST(PemDecodeFirst, FindsFirstWellFormedBlock) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;  // type, bytes
  } cases[] = {
      {"plain", "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n",
       std::pair{"CERTIFICATE", "hello world"}},
      {"junk before, no final newline", "junk\n-----BEGIN X-----\naGVs\nbG8=\n-----END X-----",
       std::pair{"X", "hello"}},
      {"CRLF and blanks", "-----BEGIN X-----\r\naGVs bG8=\r\n-----END X-----  \r\n", std::pair{"X", "hello"}},
      {"headers", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES\n\naGk=\n-----END X-----\n",
       std::pair{"X", "hi"}},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", std::pair{"X", ""}},
      {"mismatched end skipped",
       "-----BEGIN A-----\naGk=\n-----END B-----\n-----BEGIN C-----\naGk=\n-----END C-----\n",
       std::pair{"C", "hi"}},
      {"bad base64 skipped", "-----BEGIN A-----\naGk\n-----END A-----\n-----BEGIN P-----\naGk=\n-----END P-----\n",
       std::pair{"P", "hi"}},
      {"private key", "-----BEGIN PRIVATE KEY-----\naGk=\n-----END PRIVATE KEY-----\n",
       std::pair{"PRIVATE KEY", "hi"}},
      {"no block", "hello", std::nullopt},
      {"no end", "-----BEGIN X-----\naGk=\n", std::nullopt},
      {"text after end line", "-----BEGIN X-----\naGk=\n-----END X----- tail\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = PemDecodeFirst(c.text);
    ASSERT_EQ(b.has_value(), c.want.has_value());
    if (b) {
      EXPECT_EQ(b->type, c.want->first);
      EXPECT_EQ(b->bytes, c.want->second);
    }
  }
}

TEST(CertFingerprint, HashesFirstBlockDER) {
  // SHA-256 of empty input, in unpadded base64url.
  EXPECT_EQ(FingerprintDER(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(*CertFingerprint("-----BEGIN ANYTHING-----\n-----END ANYTHING-----\n"),
            "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  auto none = CertFingerprint("not a certificate");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "证书文件不是合法的 PEM");
}

TEST(RandomBytes, GivesTheLengthAskedFor) {
  auto a = RandomBytes(16), b = RandomBytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

}  // namespace
}  // namespace tarvik
