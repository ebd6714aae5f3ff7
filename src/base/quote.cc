/*
 * Builds the quoted form of a text in one pass over its code points. Quote decodes one code point
 * at a time and tries the cases in order: invalid byte, quote or backslash, printable, short
 * escape, then hex of a width that fits the value. Printability comes from utf8proc's general
 * category, so it follows the Unicode version of that library.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace tarvik {
namespace {

// Printable: letters, marks, numbers, punctuation, symbols, and the ASCII blank.
bool isPrintable(char32_t c) {
  // The blank belongs to a separator category, which the switch rejects; other spaces such as
  // U+00A0 therefore get escaped.
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first; the shift binds tighter than '&'. For 0x1b with 2 digits, shift 4 gives
  // '1' and shift 0 gives 'b'.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[v >> shift & 15];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    bool valid = true;
    // Moves i forward; the loop has no other step.
    char32_t c = DecodeRune(s, i, &valid);
    if (!valid) {
      out += "\\x";
      // Writes one source byte, so an invalid sequence must be consumed a byte at a time or bytes
      // would be lost.
      appendHex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    // Must come before the printable test: both characters are punctuation and would be copied
    // unescaped.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (isPrintable(c)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    switch (c) {
      // Here continue goes on to the next code point, while break falls through to the hex forms
      // below.
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace tarvik
