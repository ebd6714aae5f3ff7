// Small byte-string helpers shared by every folder: ASCII character classes, trimming a byte set,
// splitting at a separator or at line ends, ASCII case-insensitive equality. Unicode-aware helpers live in
// unicode.h, UTF-8 decoding in utf8.h. All functions are pure and thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace tarvik {

constexpr bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsASCIIHexDigit(char c) {
  return IsASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hex digit. Requires: IsASCIIHexDigit(`c`).
constexpr int HexDigitValue(char c) {
  if (IsASCIIDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
constexpr char ToLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Removes every leading and trailing byte that occurs in `set` (an ASCII set such as "\"'").
std::string_view TrimChars(std::string_view s, std::string_view set);
// Splits at LF; one CR directly before each LF is dropped; a final line without LF counts; no empty line
// after a final LF.
std::vector<std::string_view> Lines(std::string_view s);
// Plain split at `sep`, empty pieces kept.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Equality with ASCII letters compared case-insensitively (how HTTP header names and schemes compare);
// other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace tarvik
