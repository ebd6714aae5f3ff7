// UTF-8 decoding, encoding, validation and repair: the one place that decides which byte sequences are
// well-formed (no overlong forms, no surrogates, nothing above U+10FFFF). All functions are pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

constexpr char32_t kReplacementRune = 0xFFFD;

// The length in bytes (1 to 4) of the well-formed UTF-8 sequence that starts at s[`i`], or 0 when none
// starts there. Requires: `i` < s.size().
size_t UTF8SeqLen(std::string_view s, size_t i);
bool ValidUTF8(std::string_view s);
// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string SanitizeUTF8(std::string_view s);
// Decodes one code point at `i` and advances `i`; an invalid byte yields U+FFFD and advances by one byte
// with `*valid` set to false.
char32_t DecodeRune(std::string_view s, size_t& i, bool* valid = nullptr);
// Decodes the code point that ends exactly at the end of `s`; `size` receives its length in bytes. An
// invalid last byte gives U+FFFD with size 1 and `valid` false.
char32_t DecodeLastRune(std::string_view s, size_t& size, bool& valid);
// Appends `c` in UTF-8; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t c);

}  // namespace tarvik
