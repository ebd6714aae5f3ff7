/*
 * Byte-wise helpers for trimming, splitting and comparing text. The views they return point into
 * the argument's bytes, so those must outlive the result.
 */
#include "base/strings.h"

namespace tarvik {

std::string_view TrimChars(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  // Empty input or nothing but set bytes: an empty view at the end of s.
  if (b == std::string_view::npos) return s.substr(s.size());
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view line : EachLine(s)) out.push_back(line);
  return out;
}

// N separators give N + 1 pieces: "a,,b" gives "a", "", "b", and empty input gives one empty
// piece.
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

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace tarvik
