/*
 * Turns text into values and back for URLs, Base64, numbers and network addresses, on top of a few
 * shared primitives. DecodeRune and AppendRune are the UTF-8 pair: trimming, field splitting and
 * validation decode through the first, and mapRunes joins both for lower-casing, folding and
 * repair. The number and address readers report bad input through optional or Result, while the
 * UTF-8 mappers put in U+FFFD and carry on. Views returned by trimming and splitting point into
 * the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tarvik {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// `c` must have passed isHexDigit: whatever is not 0-9 or a-f is taken for an upper-case letter,
// so 'G' would give 16.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes the code point that ends exactly at the end of `s`; `size` receives its length in bytes. An
// invalid last byte gives U+FFFD with size 1 and `valid` false.
char32_t decodeLastRune(std::string_view s, size_t& size, bool& valid) {
  size_t n = s.size();
  // `s` must not be empty. A UTF-8 sequence has at most four bytes, so no lead byte further back
  // can belong to the last one.
  size_t lo = n >= 4 ? n - 4 : 0;
  for (size_t start = n; start-- > lo;) {
    auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead byte
    size_t i = start;
    bool ok = false;
    char32_t c = DecodeRune(s, i, &ok);
    // Decoding must also end at n: in C3 A9 80 it succeeds from C3 but stops at 2 of 3, so the
    // stray last byte counts as invalid.
    if (ok && i == n) {
      size = n - start;
      valid = true;
      return c;
    }
    break;
  }
  size = 1;
  valid = false;
  return kReplacement;
}

// DecodeRune advances `i` even on bad input, so the loop ends. Broken bytes bypass `map`, and each
// becomes its own U+FFFD, three output bytes for one, so the reserved size is a start and not a
// bound.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool valid = true;
    char32_t c = DecodeRune(s, i, &valid);
    AppendRune(out, valid ? map(c) : kReplacement);
  }
  return out;
}

// Simple case folding of one code point. utf8proc only offers the full folding; where that yields one code
// point it is also the simple one. Where it yields several, the simple folding is the lower-case mapping
// (ẞ → ß, ᾈ → ᾀ) or nothing at all; U+0130 is the one letter of the latter kind whose lower-case mapping
// exists (its simple folding is only defined for Turkic languages).
char32_t foldRune(char32_t c) {
  utf8proc_int32_t dst[4];
  utf8proc_int32_t boundclass = 0;
  // `n` counts the code points of the full folding: 1 for 'A', 2 for ß, which folds to "ss" and so
  // falls through to its lower-case mapping, ß itself.
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), dst, 4, UTF8PROC_CASEFOLD,
                                               &boundclass);
  if (n == 1) return static_cast<char32_t>(dst[0]);
  if (c == 0x130) return c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

enum class EscapeMode { kQuery, kPathSegment };

bool keepUnescaped(unsigned char c, EscapeMode mode) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      // In a query '&', '=' and '+' are syntax to ParseQuery, so literal ones must be escaped to
      // survive the round trip.
      return mode == EscapeMode::kPathSegment;
    default:
      return false;
  }
}

std::string escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // A negative char would shift to a negative index into kUpperHex; as unsigned, 0xE9 gives 14
    // and 9, hence "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (keepUnescaped(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == EscapeMode::kQuery) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit number read back as four 6-bit indexes: "Man" is 0x4D616E, giving
    // 19, 22, 5, 46 and so "TWFu".
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two leftover bytes sit at the top of the 24 bits with zeros below, so the same shifts
  // apply: "M" gives "TQ", or "TQ==" when padded.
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
  if (isDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Remembers only the class of the previous character: an underscore needs a digit or prefix before
// it and a digit after it, so "1_000" passes while "_1", "1__0", "1_" and "1_.5" fail. The rest of
// the number grammar is left to the caller.
bool NumberUnderscoresOK(std::string_view s, bool hex) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (lowerASCII(s[1]) == 'x' || lowerASCII(s[1]) == 'o' ||
                                       lowerASCII(s[1]) == 'b')) {
    i = 2;
    saw = '0';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (isDigit(c) || (hex && isHexDigit(c))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

namespace {

// Checks the float grammar on `s` (sign already removed, underscores still present).
bool floatSyntaxOK(std::string_view s) {
  bool hex = s.size() >= 2 && s[0] == '0' && lowerASCII(s[1]) == 'x';
  size_t i = hex ? 2 : 0;
  bool digits = false;
  bool point = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    // Underscores are stepped over wherever they stand; NumberUnderscoresOK judges their position,
    // so ParseFloat needs both checks.
    if (c == '_') continue;
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (hex ? isHexDigit(c) : isDigit(c)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return !hex;  // a hexadecimal mantissa needs its 'p' exponent
  char e = lowerASCII(s[i]);
  // In a hexadecimal mantissa 'e' was already read as a digit, so "0x1e2" ends without an exponent
  // and fails, while "0x1p-2" passes.
  if (e != (hex ? 'p' : 'e')) return false;
  i++;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool expDigits = false;
  for (; i < s.size(); i++) {
    if (isDigit(s[i])) {
      expDigits = true;
    } else if (s[i] != '_') {
      return false;
    }
  }
  return expDigits;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

locale_t cLocale() {
  // Created once and kept for the life of the process. Plain strtod follows the current locale,
  // and under one with a decimal comma "1.5" would stop after the 1.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

// --- White space, fields, lines, case -------------------------------------------------------------

bool IsUnicodeSpace(char32_t c) {
  if (c <= 0xFF) return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x1680 || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The white-space bytes below 0x80 (tab, line feed, vertical tab, form feed, carriage return, blank). Most
// text we split is ASCII, so these bytes are tested directly and only bytes from 0x80 up are decoded, as
// the start of a multi-byte sequence that may be one of the other Unicode spaces.
bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length in bytes of the white-space code point that starts at s[i], or 0 when none starts there.
size_t spaceAt(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return isASCIISpace(s[i]) ? 1 : 0;
  size_t end = i;
  bool valid = true;
  char32_t c = DecodeRune(s, end, &valid);
  // U+00A0 is C2 A0 and gives 2; an invalid byte gives 0 and so counts as ordinary text.
  return valid && IsUnicodeSpace(c) ? end - i : 0;
}

}  // namespace

// Only narrows the view. The front is read forwards with spaceAt, while the back needs
// decodeLastRune to find a lead byte. Invalid UTF-8 at either end stops the trimming there.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t size = 1;
    if (static_cast<unsigned char>(s.back()) < 0x80) {
      if (!isASCIISpace(s.back())) break;
    } else {
      bool valid = true;
      char32_t c = decodeLastRune(s, size, valid);
      if (!valid || !IsUnicodeSpace(c)) break;
    }
    s.remove_suffix(size);
  }
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  // Empty text or text of set bytes alone gives an empty view. Past this test find_last_not_of
  // must succeed, so e - b + 1 is at least 1.
  if (b == std::string_view::npos) return s.substr(s.size());
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    while (i < s.size()) {
      size_t n = spaceAt(s, i);
      if (n == 0) break;
      i += n;
    }
    if (i == s.size()) return out;
    size_t start = i;
    // The field is walked byte by byte: the continuation bytes of a multi-byte code point never start a
    // space, so only a lead byte can end the field.
    while (i < s.size() && spaceAt(s, i) == 0) i++;
    out.push_back(s.substr(start, i - start));
  }
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  // The LF goes with its line, so "a\n" leaves nothing behind and stays one line; "" gives no
  // lines at all.
  while (!s.empty()) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Gives one piece more than there are separators, so the result is never empty: "" yields one
// empty piece, "a," split at ',' yields "a" and "".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

std::string ToLowerUnicode(std::string_view s) {
  return mapRunes(s, [](char32_t c) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  });
}

std::string CaseFold(std::string_view s) { return mapRunes(s, foldRune); }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  return mapRunes(s, [](char32_t c) { return c; });
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    bool valid = true;
    DecodeRune(s, i, &valid);
    if (!valid) return false;
  }
  return true;
}

// The lead byte gives the length and the first bits, and each continuation byte appends six more:
// E2 82 AC runs through 0x2 and 0x82 to 0x20AC. `i` stays put until the outcome is known, so a
// failure part-way skips one byte and the next call resumes right after it.
char32_t DecodeRune(std::string_view s, size_t& i, bool* valid) {
  auto fail = [&]() -> char32_t {
    i++;
    if (valid) *valid = false;
    return kReplacement;
  };
  if (valid) *valid = true;
  if (i >= s.size()) return fail();
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    i++;
    return b0;
  }
  size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    // E0 9F BF would spell U+07FF, which fits in two bytes; three-byte forms start at U+0800, that
    // is E0 A0 80.
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return fail();
  }
  // With need 2 and two bytes left, 2 <= 2 fails here, before s[i + k] could read past the end.
  if (s.size() - i <= need) return fail();  // truncated sequence
  for (size_t k = 1; k <= need; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return fail();
    c = c << 6 | (b & 0x3F);
  }
  i += need + 1;
  return c;
}

void AppendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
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

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// --- URL escaping ---------------------------------------------------------------------------------

std::string QueryEscape(std::string_view s) { return escape(s, EscapeMode::kQuery); }
std::string PathEscape(std::string_view s) { return escape(s, EscapeMode::kPathSegment); }

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Pointers leave the caller's pairs uncopied and in place; the sort must be stable to keep the
  // values of one key in order.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs.size());
  for (const auto& p : pairs) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (auto* p : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

std::multimap<std::string, std::string> ParseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  for (std::string_view piece : Split(raw, '&')) {
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding after the splits keeps escaped separators as data: "a=b%26c" gives "b&c" for "a".
    auto k = PercentDecode(key, true);
    auto v = PercentDecode(value, true);
    if (!k || !v) continue;
    out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

std::string QueryValue(std::string_view raw, std::string_view key) {
  auto q = ParseQuery(raw);
  auto it = q.find(std::string(key));
  return it == q.end() ? std::string() : it->second;
}

Result<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // In "%4" i + 2 equals the size, so the test fails before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
        return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      // The decoded byte is not looked at again: "%2541" gives "%41", and "%2B" stays '+' even
      // with plusAsSpace.
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// --- Base64 ---------------------------------------------------------------------------------------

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
    // Padding is recognized only at the end of the last group; elsewhere, as in "ab=c", '=' gets
    // -1 from stdBase64Value and is an error.
    if (last && s[q + 3] == '=') pad = s[q + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      int d = 0;
      if (k < 4 - static_cast<size_t>(pad)) {
        d = stdBase64Value(s[q + k]);
        if (d < 0) return Error("illegal base64 data at input byte " + std::to_string(q + k));
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // "TQ==" builds 0x4D0000, and with pad 2 only the top byte, 'M', is written.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// --- Numbers --------------------------------------------------------------------------------------

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto mag = ParseUint(s);
  if (!mag) return std::nullopt;
  // int64 reaches one further down than up: "-9223372036854775808" parses, "9223372036854775808"
  // does not. The unsigned negation below is defined even for 2^63.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (*mag > kLimit) return std::nullopt;
    return static_cast<int64_t>(0 - *mag);
  }
  if (*mag >= kLimit) return std::nullopt;
  return static_cast<int64_t>(*mag);
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Rearranged from v * 10 + d <= UINT64_MAX so that nothing overflows: with v at
    // 1844674407370955161 a digit 5 still fits and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFoldASCII(body, "inf") || equalFoldASCII(body, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (equalFoldASCII(body, "nan")) return std::nan("");
  bool hex = body.size() >= 2 && body[0] == '0' && lowerASCII(body[1]) == 'x';
  // The grammar is checked first because strtod_l alone would also take leading blanks and
  // "nan(1)".
  if (!floatSyntaxOK(body) || !NumberUnderscoresOK(body, hex)) return std::nullopt;
  // Copied from `s`, not `body`, so that the sign reaches strtod_l.
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean += c;
  }
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(clean.c_str(), &end, cLocale());
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;  // overflow; underflow gives 0 or a subnormal
  return v;
}

// --- Hosts, ports, addresses ----------------------------------------------------------------------

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return Error("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(kMissingPort);
    // The last colon must follow the bracket directly: "[::1]:80:90" has too many colons,
    // "[::1]x:80" lacks a port.
    if (end + 1 != i) return addrErr(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = hostport.substr(0, i);
    if (out.host.find(':') != std::string::npos) return addrErr(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  // An empty host or port is accepted: ":80" and "a:" both split.
  out.port = hostport.substr(i + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    // The host is expected bare, as SplitHostPort returns it; brackets already around an IPv6 host
    // would be doubled.
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  out += ':';
  out += port;
  return out;
}

bool IPAddr::IsLoopback() const {
  if (v4) return b[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (v4) return b[0] == 169 && b[1] == 254;
  // The mask keeps the top two bits of the second byte, which completes the ten-bit prefix: fe80
  // to febf match.
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

std::string IPAddr::String() const {
  if (v4) return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                std::to_string(b[3]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (b[2 * g] != 0 || b[2 * g + 1] != 0) {
      g++;
      continue;
    }
    int start = g;
    while (g < 8 && b[2 * g] == 0 && b[2 * g + 1] == 0) g++;
    // The strict comparison keeps the earlier of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two
    // at groups 2 and 5 and prints as 2001:db8::1:0:0:1.
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int g = 0; g < 8; g++) {
    if (g == bestStart) {
      out += "::";
      // The loop's own g++ takes the last step: in fe80::1 the run starts at 1 with length 6, so g
      // becomes 6 and then 7.
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    unsigned v = static_cast<unsigned>(b[2 * g]) << 8 | b[2 * g + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = v >> shift & 15;
      // Leading zeros are skipped, but the last digit is written regardless, so 0x0DB8 gives "db8"
      // and a zero group gives "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

namespace {

// `p` must point at 16 readable bytes. Ten zeros and FF FF in front mark a mapped address, whose
// IPv4 part is the last four bytes. Then b[4] onwards keeps its initial zeros, which matters
// because the defaulted operator== compares all sixteen bytes.
IPAddr fromV6Bytes(const uint8_t* p) {
  IPAddr a;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(p, kMappedPrefix, 12) == 0) {
    a.v4 = true;
    std::memcpy(a.b.data(), p + 12, 4);
  } else {
    a.v4 = false;
    std::memcpy(a.b.data(), p, 16);
  }
  return a;
}

}  // namespace

std::optional<IPAddr> ParseIP(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  IPAddr a;
  if (text.find(':') == std::string::npos) {
    // inet_pton's IPv4 reader takes exactly four decimal parts up to 255 and refuses leading zeros.
    if (inet_pton(AF_INET, text.c_str(), a.b.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  uint8_t raw[16];
  if (inet_pton(AF_INET6, text.c_str(), raw) != 1) return std::nullopt;
  return fromV6Bytes(raw);
}

std::optional<IPAddr> IPFromSockaddr(const struct sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    IPAddr a;
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // sin_addr is in network byte order, the same order as `b`, so a plain copy puts the first
    // decimal part in b[0].
    std::memcpy(a.b.data(), &in->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return fromV6Bytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr));
  }
  return std::nullopt;
}

bool IPNet::Contains(const IPAddr& a) const {
  if (a.v4 != ip.v4) return false;
  // Clamping keeps `k` within the bytes of the address family. A length of 0 skips the loop and
  // matches any address of that family.
  int bits = std::clamp(prefixLen, 0, ip.v4 ? 32 : 128);
  for (int k = 0; bits > 0; k++, bits -= 8) {
    // A /20 runs with bits at 20, 12 and 4, giving masks FF, FF and F0. Both sides are masked, so
    // `ip` may have bits set beyond the prefix.
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a.b[k] & mask) != (ip.b[k] & mask)) return false;
  }
  return true;
}

// --- Misc -----------------------------------------------------------------------------------------

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The time CRYPTO_memcmp takes does not depend on where the first difference lies, so it does
  // not tell how much of a guess matched.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvik
