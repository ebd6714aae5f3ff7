// Unicode-aware text helpers: white space (trimming, splitting into fields) and case (lower-case mapping,
// simple case folding, via utf8proc). All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// True for the 25 code points of Unicode White_Space (U+0009–000D, 0020, 0085, 00A0, 1680, 2000–200A,
// 2028, 2029, 202F, 205F, 3000).
bool IsUnicodeSpace(char32_t c);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// The next field of `s` as Fields() splits it, searching from byte `pos` and moving `pos` past the field;
// an empty view when no field is left. Starting from 0, successive calls give Fields(s) in order.
std::string_view NextField(std::string_view s, size_t& pos);
// Stores the first fields of `s` (as Fields() splits it) in `out` without allocating, and returns how many
// it stored: at most N, and the fields after the Nth are not looked at.
template <size_t N>
size_t SplitFields(std::string_view s, std::array<std::string_view, N>& out) {
  size_t n = 0, pos = 0;
  while (n < N) {
    std::string_view f = NextField(s, pos);
    if (f.empty()) break;
    out[n++] = f;
  }
  return n;
}
// Simple per-code-point Unicode lower-case mapping; invalid UTF-8 bytes become U+FFFD.
std::string ToLowerUnicode(std::string_view s);
// Unicode simple case folding, for case-insensitive key matching (ſ = s, Kelvin sign = k).
std::string CaseFold(std::string_view s);

}  // namespace tarvik
