// Text helpers shared by every folder: Unicode white space and case, UTF-8 repair, URL escaping and query
// parsing, Base64 variants, the number readers, host/port splitting and IP parsing, constant-time
// comparison. All functions are pure and thread-safe.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarvik {

// --- White space, fields, lines, case -------------------------------------------------------------

// True for the 25 code points of Unicode White_Space (U+0009–000D, 0020, 0085, 00A0, 1680, 2000–200A,
// 2028, 2029, 202F, 205F, 3000).
bool IsUnicodeSpace(char32_t c);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Removes every leading and trailing byte that occurs in `set` (an ASCII set such as "\"'").
std::string_view TrimChars(std::string_view s, std::string_view set);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Splits at LF; one CR directly before each LF is dropped; a final line without LF counts; no empty line
// after a final LF.
std::vector<std::string_view> Lines(std::string_view s);
// Plain split at `sep`, empty pieces kept.
std::vector<std::string_view> Split(std::string_view s, char sep);
// Simple per-code-point Unicode lower-case mapping; invalid UTF-8 bytes become U+FFFD.
std::string ToLowerUnicode(std::string_view s);
// Unicode simple case folding, for case-insensitive key matching (ſ = s, Kelvin sign = k).
std::string CaseFold(std::string_view s);
// Equality with ASCII letters compared case-insensitively (how HTTP header names and schemes compare);
// other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string SanitizeUTF8(std::string_view s);
bool ValidUTF8(std::string_view s);
// Decodes one code point at `i` and advances `i`; an invalid byte yields U+FFFD and advances by one byte
// with `*valid` set to false.
char32_t DecodeRune(std::string_view s, size_t& i, bool* valid = nullptr);
void AppendRune(std::string& out, char32_t c);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// --- URL escaping ---------------------------------------------------------------------------------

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

// --- Base64 ---------------------------------------------------------------------------------------

std::string Base64URLEncode(std::string_view bytes);  // unpadded base64url
std::string Base64StdEncode(std::string_view bytes);  // standard alphabet with '=' padding
// Standard Base64 with required padding; CR and LF skipped anywhere; any other stray byte is an error.
Result<std::string> Base64StdDecode(std::string_view text);

// --- Numbers --------------------------------------------------------------------------------------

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

// --- Hosts, ports, addresses ----------------------------------------------------------------------

struct HostPort {
  std::string host;
  std::string port;
};
// The last ':' separates host from port; an IPv6 host must be bracketed. Errors: missing port, too many
// colons, unbalanced brackets.
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", brackets added when the host contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are held as IPv4.
struct IPAddr {
  bool v4 = true;
  std::array<uint8_t, 16> b{};  // IPv4 in b[0..3]

  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  // Dotted IPv4 or RFC 5952 IPv6.
  std::string String() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};
// Dotted IPv4 or any IPv6 form; a zone suffix ("%eth0") does not parse.
std::optional<IPAddr> ParseIP(std::string_view s);
std::optional<IPAddr> IPFromSockaddr(const struct sockaddr* sa);

// A network: an address and a prefix length in its own family.
struct IPNet {
  IPAddr ip;
  int prefixLen = 0;
  bool Contains(const IPAddr& a) const;
};

// --- Misc -----------------------------------------------------------------------------------------

// Texts of different length are unequal at once; equal lengths are compared without stopping early.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarvik
