/*
 * Parses URL text into its parts and writes a path back in escaped form. ParseURL cuts off the
 * fragment, the scheme and the query, then splits authority and path, each step shrinking the same
 * view so that later steps do not meet separators of a part already removed. Splitting works on
 * the raw text and decoding comes after it, so an escaped separator never splits anything. The
 * Part value selects which characters and escapes a component accepts. The first failing step
 * returns its error and the half-filled URL is dropped.
 */
#include "base/url.h"

#include <algorithm>

#include "base/strings.h"

namespace tarvik {
namespace {

enum class Part { kPath, kHost, kUserinfo, kFragment };

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsASCIIDigit(c); }

// Whether `c` must appear escaped in `part` (RFC 3986 reserved and unreserved sets, with the characters
// that parsers in the wild leave alone in host names: sub-delims, ':' and the brackets).
bool mustEscape(char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case Part::kPath:
          // Of this set only '?' would end a path. '/' stays bare, so escaping a decoded path
          // cannot bring back a %2F.
          return c == '?';
        case Part::kUserinfo:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kFragment:
          return false;
        case Part::kHost:
          // Only '/', '?' and '@' get here, since the host switch above has let the others pass.
          return true;
      }
      return true;
    default:
      break;
  }
  if (part == Part::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text; substr stops at its end, so a trailing "%2" is
      // quoted as it stands.
      if (i + 2 >= s.size() || !IsASCIIHexDigit(s[i + 1]) || !IsASCIIHexDigit(s[i + 2])) {
        return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      int v = HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]);
      // In a host name only escapes of non-ASCII bytes (and "%25") make sense; an escaped ASCII
      // character could smuggle a separator past the checks of the raw text.
      if (part == Part::kHost && v < 0x80 && v != '%') {
        return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // mustEscape is true for bytes from 0x80 up, so without the range test a host in raw UTF-8
    // would be refused.
    if (part == Part::kHost && static_cast<unsigned char>(c) < 0x80 && mustEscape(c, part)) {
      return Error("invalid character \"" + std::string(1, c) + "\" in host name");
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x80 && !mustEscape(c, Part::kPath)) {
      out.push_back(c);
    } else {
      // char may be signed, and shifting a negative value would give an index outside kHex. Byte
      // 0xE5 becomes "%E5".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Whether `s` is already a valid escaped path: every byte either allowed as it is or part of an escape.
bool validEncodedPath(std::string_view s) {
  for (char c : s) {
    switch (c) {
      // Some of these, such as '(', would be escaped by escapePath, but a path written with them
      // may keep its form. '%' passes here because the caller's unescape checks its digits.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (static_cast<unsigned char>(c) >= 0x80 || mustEscape(c, Part::kPath)) return false;
    }
  }
  return true;
}

bool validPort(std::string_view colonPort) {
  // A missing port is fine, and so is a lone ':', where all_of sees an empty range.
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(), IsASCIIDigit);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<void> parseAuthority(std::string_view authority, URL& u) {
  std::string_view hostPort = authority;
  // The last '@' divides, so "a@b@host" has the userinfo "a@b".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!validUserinfo(info)) return Error("invalid userinfo");
    // Decoded only to find bad escapes; the text is stored as written.
    if (auto dec = unescape(info, Part::kUserinfo); !dec) return dec.error();
    u.userinfo = std::string(info);
    hostPort = authority.substr(at + 1);
  }
  if (StartsWith(hostPort, "[")) {
    // "[fe80::1%25eth0]:80" gives the host "fe80::1%eth0" and the port "80".
    size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = hostPort.substr(close + 1);
    if (!validPort(colonPort)) return Error("invalid port \"" + std::string(colonPort) + "\" after host");
    auto inner = unescape(hostPort.substr(1, close - 1), Part::kFragment);  // a zone may hold any escape
    if (!inner) return inner.error();
    u.host = std::move(*inner);
    if (!colonPort.empty()) u.port = std::string(colonPort.substr(1));
    return Ok();
  }
  std::string_view host = hostPort;
  if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = hostPort.substr(colon);
    if (!validPort(colonPort)) return Error("invalid port \"" + std::string(colonPort) + "\" after host");
    host = hostPort.substr(0, colon);
    u.port = std::string(colonPort.substr(1));
  }
  auto dec = unescape(host, Part::kHost);
  if (!dec) return dec.error();
  u.host = std::move(*dec);
  return Ok();
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!rawPath.empty() && validEncodedPath(rawPath)) {
    // rawPath counts only while it still decodes to path, so a path changed later is not overruled
    // by old text. For "/a%2Fb" path is "/a/b", and only rawPath keeps the escaped slash.
    if (auto p = unescape(rawPath, Part::kPath); p && *p == path) return rawPath;
  }
  return escapePath(path);
}

Result<URL> ParseURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  }
  URL u;
  std::string_view rest = s;
  // The fragment goes first because it may itself hold '?', ':' or '/'.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1), Part::kFragment);
    if (!frag) return frag.error();
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, '+', '-' or '.', up to the first ':'. Anything else
  // before a ':' makes the whole text a relative reference.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (IsASCIIDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      for (char sc : rest.substr(0, i)) u.scheme.push_back(ToLowerASCII(sc));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!StartsWith(rest, "/")) {
    if (!u.scheme.empty()) {
      // Kept undecoded: "data:a%20b" gives the opaque text "a%20b". A query has already been cut
      // off.
      u.opaque = std::string(rest);
      return u;
    }
    // Text such as "1a:b", where no scheme was found, would otherwise pass as a path.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !StartsWith(rest, "///")) && StartsWith(rest, "//")) {
    std::string_view afterSlashes = rest.substr(2);
    size_t slash = afterSlashes.find('/');
    // With no slash, substr takes everything up to the end and the path is empty.
    std::string_view authority = afterSlashes.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : afterSlashes.substr(slash);
    u.hasAuthority = true;
    if (auto r = parseAuthority(authority, u); !r) return r.error();
  }
  auto path = unescape(rest, Part::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  // Kept as written, for EscapedPath to compare with path.
  u.rawPath = std::string(rest);
  return u;
}

}  // namespace tarvik
