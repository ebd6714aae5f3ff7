/*
 * Turns bytes into Base64 text and back. Both encoders share one routine that is given the
 * alphabet and the padding choice, while the decoder takes the standard alphabet alone. It first
 * drops line breaks, then decodes groups of four characters and stops with an error at the first
 * bad one.
 */
#include "base/base64.h"

#include <cstdint>

#include "base/strings.h"

namespace tarvik {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which would
  // spill ones into the neighbouring bytes of `v`.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "hi?" is 0x68693F, giving 26, 6, 36,
    // 63 and so "aGk/".
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero: "h" becomes 0x680000, indexes 26 and 0, "aA".
  uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

int stdBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (IsASCIIDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) { return base64Encode(bytes, kURLAlphabet, false); }
std::string Base64StdEncode(std::string_view bytes) { return base64Encode(bytes, kStdAlphabet, true); }

Result<std::string> Base64StdDecode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t q = 0; q < s.size(); q += 4) {
    bool last = q + 4 == s.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group; an '=' anywhere else reaches
    // stdBase64Value and fails.
    if (last && s[q + 3] == '=') pad = s[q + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      int d = 0;
      if (k < 4 - static_cast<size_t>(pad)) {
        d = stdBase64Value(s[q + k]);
        // The position counts characters after line breaks were removed.
        if (d < 0) return Error("illegal base64 data at input byte " + std::to_string(q + k));
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace tarvik
