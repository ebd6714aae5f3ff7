// Small byte-string helpers shared by every folder: ASCII character classes, trimming a byte set,
// splitting at a separator or at line ends, ASCII case-insensitive equality. Unicode-aware helpers live in
// unicode.h, UTF-8 decoding in utf8.h. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <iterator>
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

// The lines of a text exactly as Lines() splits it, one at a time and without a vector, for the parsers
// that run on every sample: `for (std::string_view line : EachLine(text))`. The views point into `text`.
class EachLine {
 public:
  explicit EachLine(std::string_view text) : text_(text) {}

  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(std::string_view rest) : rest_(rest) { ++*this; }
    std::string_view operator*() const { return line_; }
    Iterator& operator++() {
      done_ = rest_.empty();
      size_t nl = rest_.find('\n');
      if (done_) {
        line_ = {};
      } else if (nl == std::string_view::npos) {
        line_ = rest_;
        rest_ = {};
      } else {
        line_ = rest_.substr(0, nl);
        if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
        rest_.remove_prefix(nl + 1);
      }
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    std::string_view rest_, line_;
    bool done_ = true;
  };

  Iterator begin() const { return Iterator(text_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};
// Plain split at `sep`, empty pieces kept.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Equality with ASCII letters compared case-insensitively (how HTTP header names and schemes compare);
// other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

}  // namespace tarvik
