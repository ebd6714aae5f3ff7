/*
 * Checks, repairs, decodes and encodes UTF-8. UTF8SeqLen judges a sequence from its lead byte, and
 * the forward scans step by the length it returns. A length of 0 marks a bad byte, which repair
 * and decoding turn into U+FFFD while moving on by one byte. DecodeLastRune searches backwards for
 * a start and lets DecodeRune confirm it.
 */
#include "base/utf8.h"

namespace tarvik {

size_t UTF8SeqLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The bytes left include the lead: "E4 B8" has 2 left and `need` is 2, so it is cut short.
  if (s.size() - i <= need) return 0;  // truncated sequence
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k <= need; k++) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return need + 1;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t n = UTF8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SeqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the expected length, so a valid character right after a broken lead
      // byte survives.
      i++;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

char32_t DecodeRune(std::string_view s, size_t& i, bool* valid) {
  if (valid) *valid = true;
  size_t n = i < s.size() ? UTF8SeqLen(s, i) : 0;
  if (n == 0) {
    // Moves on even at the end of `s`, so a caller's loop has to test `i` < s.size() before each
    // call.
    i++;
    if (valid) *valid = false;
    return kReplacementRune;
  }
  auto b0 = static_cast<unsigned char>(s[i]);
  // Payload bits of the lead byte, indexed by sequence length. For E5 91 A8 the value grows from
  // 0x5 to 0x151 to 0x5468.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = b0 & kLeadMask[n];
  for (size_t k = 1; k < n; k++) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

char32_t DecodeLastRune(std::string_view s, size_t& size, bool& valid) {
  size_t n = s.size();
  size_t lo = n >= 4 ? n - 4 : 0;
  // The test runs before the decrement, so the body sees n - 1 down to `lo`, and empty text skips
  // the loop.
  for (size_t start = n; start-- > lo;) {
    auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead byte
    size_t i = start;
    bool ok = false;
    char32_t c = DecodeRune(s, i, &ok);
    // A valid sequence that stops before the end does not count: in "C3 A9 80" the decode ends at
    // 2, not 3, so the last byte is reported as invalid.
    if (ok && i == n) {
      size = n - start;
      valid = true;
      return c;
    }
    break;
  }
  // Empty text also ends here with size 1, so callers must rule it out before cutting `size` bytes
  // off.
  size = 1;
  valid = false;
  return kReplacementRune;
}

void AppendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementRune;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace tarvik
