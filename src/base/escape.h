// URL escaping and query parsing: query and path-segment escaping, form encoding, raw query parsing and
// percent-decoding. All functions are pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarvik {

// Query escaping: A–Z a–z 0–9 - _ . ~ kept, blank as '+', everything else %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Path-segment escaping: additionally keeps $ & + : = @, blank as %20.
std::string PathEscape(std::string_view s);
// Form encoding: key=value pairs, both sides query-escaped, keys in ascending byte order, values of one
// key in insertion order, joined with '&'.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Parses a raw query: pieces split at '&', empty pieces and pieces containing ';' ignored, split at the
// first '=', '+' as blank, %XX in either case; a piece with a malformed escape is ignored.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw);
// The first value of `key` in the raw query, or empty text.
std::string QueryValue(std::string_view raw, std::string_view key);
// Percent-decoding of a whole text; error on a malformed escape.
Result<std::string> PercentDecode(std::string_view s, bool plusAsSpace);

}  // namespace tarvik
