// The quoted form of a text (Quote, for names and values in our messages) and fmt support for our value
// types. Pure functions.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvik {

// Double quotes around `s`; '"' and '\' escaped; \a \b \f \n \r \t \v; other controls and U+007F as \xNN;
// invalid UTF-8 bytes as \xNN; printable code points (categories L, M, N, P, S and U+0020) literal; every
// other code point as \uNNNN or \UNNNNNNNN (lower-case hex).
std::string Quote(std::string_view s);

}  // namespace tarvik

// fmt prints an Error as its text (`fmt::format("{}", err)`).
template <>
struct fmt::formatter<tarvik::Error> : fmt::formatter<std::string_view> {
  auto format(const tarvik::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
