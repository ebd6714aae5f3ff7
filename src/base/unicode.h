// Unicode-aware text helpers: white space (trimming, splitting into fields) and case (lower-case mapping,
// simple case folding, via utf8proc). All functions are pure and thread-safe.
#pragma once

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
// Simple per-code-point Unicode lower-case mapping; invalid UTF-8 bytes become U+FFFD.
std::string ToLowerUnicode(std::string_view s);
// Unicode simple case folding, for case-insensitive key matching (ſ = s, Kelvin sign = k).
std::string CaseFold(std::string_view s);

}  // namespace tarvik
