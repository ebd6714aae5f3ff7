// Number readers for configuration values, kernel files and JSON number text: strict integers (no blanks,
// no prefixes) and floats with underscores, hex mantissas and inf/nan, read in the C locale whatever the
// process locale is. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvik {

// Optional '+' or '-', then ASCII digits; 64-bit range. No blanks, no prefixes.
std::optional<int64_t> ParseInt(std::string_view s);
// ASCII digits only (no sign); 64-bit range.
std::optional<uint64_t> ParseUint(std::string_view s);
// Whether every underscore of the number text `s` (sign removed) sits between two digits or between a
// base prefix and a digit ("0x_1"); `hex` lets a–f count as digits.
bool NumberUnderscoresOK(std::string_view s, bool hex);
// Floats: sign, digits, fraction, exponent, '_' between digits, hex with 'p' exponent, inf/infinity/nan
// in any case. Overflow is an error.
std::optional<double> ParseFloat(std::string_view s);

}  // namespace tarvik
