// URL parsing for addresses that reach the agent from outside: the cover addresses players publish over
// MPRIS ("file:", "data:", "https:") and picture addresses from the NetEase API. The rules are those of
// the usual generic-URL parsers (RFC 3986 shapes, lenient where browsers are): the scheme compares in
// lower case, "scheme:rest" without a '/' after the colon is opaque, the path and the host are
// percent-decoded, and a malformed escape, a control character or a bad port is an error. All functions
// are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvik {

struct URL {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string opaque;    // "scheme:opaque" forms such as "data:image/png;base64,..." (path then empty)
  bool hasAuthority = false;  // "//" followed the scheme
  std::string userinfo;  // as written, before the last '@' of the authority
  std::string host;      // percent-decoded, without port; an IPv6 literal without its brackets
  std::string port;      // digits after the host's ':', or empty
  std::string path;      // percent-decoded ("%2F" becomes '/')
  std::string rawPath;   // the path as written
  std::string rawQuery;  // after '?', still encoded, without '?'
  std::string fragment;  // percent-decoded, without '#'

  // The path in escaped form: rawPath when it is a valid escaping of path, else path escaped afresh.
  std::string EscapedPath() const;
};

// Parses `s`. Errors: a control byte (below 0x20, or 0x7f) anywhere; a scheme-like prefix that is empty
// (":x"); a malformed %-escape in the authority, path or fragment; a host with characters that have no
// place there; a port that is not all digits; an IPv6 literal without its ']'.
Result<URL> ParseURL(std::string_view s);

}  // namespace tarvik
