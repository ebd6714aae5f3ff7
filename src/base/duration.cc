#include "base/duration.h"

#include <cstdint>

#include "base/quote.h"

namespace tarvik {
namespace {

// Appends `v / 10^prec` as ".ddd" with trailing zeros removed (nothing when the fraction is zero) and
// returns the integer part.
uint64_t appendFraction(std::string& out, uint64_t v, int prec) {
  char digits[9];
  bool any = false;
  int n = 0;
  for (int i = 0; i < prec; i++) {
    auto d = static_cast<char>('0' + v % 10);
    v /= 10;
    if (d != '0') any = true;
    if (any) digits[n++] = d;  // collected from the least significant digit
  }
  if (any) {
    out += '.';
    for (int i = n - 1; i >= 0; i--) out += digits[i];
  }
  return v;
}

// The value of one unit as m * 10^e nanoseconds, which lets fractions be scaled exactly.
struct Unit {
  std::string_view name;
  uint64_t ns;
  uint64_t m;
  int e;
};
constexpr Unit kUnits[] = {
    {"ns", 1, 1, 0},
    {"us", 1000, 1, 3},
    {"\u00b5s", 1000, 1, 3},  // micro sign
    {"\u03bcs", 1000, 1, 3},  // Greek small letter mu
    {"ms", 1000000, 1, 6},
    {"s", 1000000000, 1, 9},
    {"m", 60000000000, 6, 10},
    {"h", 3600000000000, 36, 11},
};

// floor(unit * 0.digits) in nanoseconds, exact for any number of digits.
uint64_t scaleFraction(std::string_view digits, const Unit& u) {
  // The first e digits scale to whole nanoseconds; the rest only contribute their carry.
  uint64_t whole = 0;
  for (int i = 0; i < u.e; i++) {
    whole = whole * 10 + (static_cast<size_t>(i) < digits.size() ? static_cast<uint64_t>(digits[i] - '0') : 0);
  }
  uint64_t carry = 0;
  for (size_t i = digits.size(); i-- > static_cast<size_t>(u.e);) {
    carry = (u.m * static_cast<uint64_t>(digits[i] - '0') + carry) / 10;
  }
  return u.m * whole + carry;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (neg) out += '-';
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    std::string num;
    std::string_view unit;
    uint64_t whole;
    if (u < 1000) {
      whole = u;
      unit = "ns";
    } else if (u < 1000000) {
      whole = appendFraction(num, u, 3);
      unit = "\u00b5s";
    } else {
      whole = appendFraction(num, u, 6);
      unit = "ms";
    }
    out += std::to_string(whole);
    out += num;
    out += unit;
    return out;
  }
  std::string frac;
  uint64_t secs = appendFraction(frac, u, 9);
  uint64_t mins = secs / 60;
  uint64_t hours = mins / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (mins > 0) out += std::to_string(mins % 60) + "m";
  out += std::to_string(secs % 60);
  out += frac;
  out += 's';
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Error("invalid duration " + Quote(orig)); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      size_t f = ++i;
      while (i < s.size() && isDigit(s[i])) i++;
      frac = s.substr(f, i - f);
    }
    if (!pre && frac.empty()) return invalid();
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && s[j] != '.' && !isDigit(s[j])) j++;
    if (j == 0) return Error("missing unit in duration " + Quote(orig));
    std::string_view name = s.substr(0, j);
    s.remove_prefix(j);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == name) unit = &u;
    }
    if (unit == nullptr) return Error("unknown unit " + Quote(name) + " in duration " + Quote(orig));
    if (v > kLimit / unit->ns) return invalid();
    v *= unit->ns;
    v += scaleFraction(frac, *unit);
    if (v > kLimit) return invalid();
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace tarvik
