// The compact duration text form used in log lines and on the command line: "1h0m0s", "1m30s", "1.5s",
// "250ms", "1.5µs", "0s". Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"  // Duration
#include "base/result.h"

namespace tarvik {

// Writes `d` in the compact form (hours, minutes, seconds with a fraction; below one second the largest
// unit among ms, µs (U+00B5) and ns in which the value is at least 1; zero as "0s"; negatives with '-').
std::string FormatDuration(Duration d);

// Reads the compact form: optional sign, one or more number-unit pairs (ns, us, µs, μs, ms, s, m, h) whose
// values add; bare "0", "+0", "-0"; whole nanoseconds, smaller fractions cut; range up to 2^63-1 ns.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace tarvik
