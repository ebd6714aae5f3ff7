#include "base/numbers.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/strings.h"

namespace tarvik {
namespace {

// Checks the float grammar on `s` (sign already removed, underscores still present).
bool floatSyntaxOK(std::string_view s) {
  bool hex = s.size() >= 2 && s[0] == '0' && ToLowerASCII(s[1]) == 'x';
  size_t i = hex ? 2 : 0;
  bool digits = false;
  bool point = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (hex ? IsASCIIHexDigit(c) : IsASCIIDigit(c)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return !hex;  // a hexadecimal mantissa needs its 'p' exponent
  char e = ToLowerASCII(s[i]);
  if (e != (hex ? 'p' : 'e')) return false;
  i++;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool expDigits = false;
  for (; i < s.size(); i++) {
    if (IsASCIIDigit(s[i])) {
      expDigits = true;
    } else if (s[i] != '_') {
      return false;
    }
  }
  return expDigits;
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto mag = ParseUint(s);
  if (!mag) return std::nullopt;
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
    if (!IsASCIIDigit(c)) return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool NumberUnderscoresOK(std::string_view s, bool hex) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (ToLowerASCII(s[1]) == 'x' || ToLowerASCII(s[1]) == 'o' ||
                                       ToLowerASCII(s[1]) == 'b')) {
    i = 2;
    saw = '0';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if (IsASCIIDigit(c) || (hex && IsASCIIHexDigit(c))) {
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

std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFoldASCII(body, "inf") || EqualFoldASCII(body, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (EqualFoldASCII(body, "nan")) return std::nan("");
  bool hex = body.size() >= 2 && body[0] == '0' && ToLowerASCII(body[1]) == 'x';
  if (!floatSyntaxOK(body) || !NumberUnderscoresOK(body, hex)) return std::nullopt;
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

}  // namespace tarvik
