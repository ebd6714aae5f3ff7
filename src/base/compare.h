// Comparison of secrets (tokens, pairing codes) that does not leak, through its running time, how long a
// matching prefix is. Pure and thread-safe.
#pragma once

#include <string_view>

namespace tarvik {

// Texts of different length are unequal at once; equal lengths are compared without stopping early.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarvik
