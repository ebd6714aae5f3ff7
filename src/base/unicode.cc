#include "base/unicode.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace tarvik {
namespace {

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool valid = true;
    char32_t c = DecodeRune(s, i, &valid);
    AppendRune(out, valid ? map(c) : kReplacementRune);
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
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), dst, 4, UTF8PROC_CASEFOLD,
                                               &boundclass);
  if (n == 1) return static_cast<char32_t>(dst[0]);
  if (c == 0x130) return c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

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
  return valid && IsUnicodeSpace(c) ? end - i : 0;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  if (c <= 0xFF) return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x1680 || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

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
      char32_t c = DecodeLastRune(s, size, valid);
      if (!valid || !IsUnicodeSpace(c)) break;
    }
    s.remove_suffix(size);
  }
  return s;
}

std::string_view NextField(std::string_view s, size_t& pos) {
  size_t i = pos;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  size_t start = i;
  // The field is walked byte by byte: the continuation bytes of a multi-byte code point never start a
  // space, so only a lead byte can end the field.
  while (i < s.size() && spaceAt(s, i) == 0) i++;
  pos = i;
  return s.substr(start, i - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (std::string_view f = NextField(s, pos); !f.empty(); f = NextField(s, pos)) out.push_back(f);
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  return mapRunes(s, [](char32_t c) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  });
}

std::string CaseFold(std::string_view s) { return mapRunes(s, foldRune); }

}  // namespace tarvik
