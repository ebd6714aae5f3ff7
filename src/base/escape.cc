#include "base/escape.h"

#include <algorithm>

#include "base/strings.h"

namespace tarvik {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

enum class EscapeMode { kQuery, kPathSegment };

bool keepUnescaped(unsigned char c, EscapeMode mode) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsASCIIDigit(static_cast<char>(c))) return true;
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
      return mode == EscapeMode::kPathSegment;
    default:
      return false;
  }
}

std::string escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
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

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, EscapeMode::kQuery); }
std::string PathEscape(std::string_view s) { return escape(s, EscapeMode::kPathSegment); }

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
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
      if (i + 2 >= s.size() || !IsASCIIHexDigit(s[i + 1]) || !IsASCIIHexDigit(s[i + 2])) {
        return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarvik
