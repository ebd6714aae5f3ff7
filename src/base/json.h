// JSON writing and reading with the agent's conventions. Each record declares its fields once, with a
// free function found by argument-dependent lookup, and both the writer and the reader use it:
//
//   struct LanAddr { std::string ip; std::string iface; bool physical = false; };
//   constexpr auto JsonFields(const LanAddr*) {
//     using namespace tarvik::json;
//     return std::tuple{F("ip", &LanAddr::ip), F("iface", &LanAddr::iface),
//                       F("physical", &LanAddr::physical)};
//   }
//
// Member types: std::string, bool, integers, double, std::optional<X> (absent = left out; a present zero is
// written; null reads as absent), std::vector<X> (empty written as null), std::array<X, N>,
// std::map<std::string, X> (keys in ascending byte order), json::Bytes, json::Value (reading only) and
// nested records. Flags change single members: kOmitEmpty leaves a member out when it is 0, "", false,
// absent or empty; kNullWhenAbsent writes an absent optional as null; kEmptyArray writes an empty list as
// [] instead of null. A type the reader does not know can take part by declaring
// `Result<void> JsonDecode(const json::Value&, T&)` beside it (found by argument-dependent lookup).
//
// Writing: compact by default, keys in declared order, '<' '>' '&' U+2028 U+2029 escaped, invalid UTF-8 as
// \ufffd, shortest round-trip numbers (plain for 1e-6 <= |x| < 1e21, else exponent form); NaN and
// infinities fail the whole encoding. Reading (Boost.JSON): keys matched exactly first, else by Unicode
// simple case folding; the last duplicate wins and a repeated nested object is merged; unknown keys
// ignored; wrong types are errors; null leaves a member unchanged and makes an optional absent; invalid
// UTF-8 and unpaired surrogate escapes become U+FFFD. Thread-safe (no shared mutable state).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"

namespace tarvik::json {

enum : unsigned {
  kOmitEmpty = 1,       // left out when 0, "", false, absent, or a list, map or Bytes with no elements
  kNullWhenAbsent = 2,  // an absent optional is written as null instead of being left out
  kEmptyArray = 4,      // an empty list (also inside a present optional) is written as [] instead of null
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*member, unsigned flags = 0) {
  return {key, member, flags};
}

// Bytes written as standard Base64 with padding, or null when absent.
struct Bytes {
  std::optional<std::string> data;
};

// A parsed JSON value as the reader holds it before storing it into typed members. Objects keep their
// members in input order, duplicates included, so that typed decoding can merge repeated nested objects.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolValue = false;
  int64_t intValue = 0;      // kInt: integer literals within the int64 range
  uint64_t uintValue = 0;    // kUint: integer literals above the int64 range but within uint64
  double doubleValue = 0;    // every number, correctly rounded (±infinity when the literal overflows)
  std::string text;          // kString: the decoded contents (valid UTF-8); numbers: the literal as written
  std::string key;           // the member name when this value sits in an object
  std::vector<Value> items;  // array elements, or object members in input order

  bool IsNumber() const { return kind == Kind::kInt || kind == Kind::kUint || kind == Kind::kDouble; }
};

// Appends `s` as a JSON string with the agent's escapes.
void AppendString(std::string& out, std::string_view s);
// Appends the shortest round-trip form of `v`; error for NaN and infinities (nothing appended then).
Result<void> AppendDouble(std::string& out, double v);

// Compact encoding of a record (or any supported type). Error: a NaN or infinite number anywhere.
template <class T>
Result<std::string> Marshal(const T& v);
// Two-space indented encoding ("key": value, one member per line, no final line feed).
template <class T>
Result<std::string> MarshalIndent(const T& v);
// Appends the compact encoding of `v` to `out`; on error `out` is left as it was.
template <class T>
Result<void> AppendValue(std::string& out, const T& v);

// Parses a whole text into a Value; only white space may follow the value.
Result<Value> Parse(std::string_view text);

// Decodes a whole text: only white space may follow the value. Errors: empty, truncated or malformed
// text, data after the value, a value of the wrong type or out of range for its member. On error `out`
// may be partly filled.
template <class T>
Result<void> Unmarshal(std::string_view text, T& out);
// Decodes the first value of `text`, ignoring whatever follows it.
template <class T>
Result<void> UnmarshalFirst(std::string_view text, T& out);

// Reads bytes for DecodeFirst: fills up to `n` bytes, returns the count (0 at the end) or an error.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// Decodes the first JSON value from `read`, consuming at most `limit` bytes; a value that has not ended
// within the limit is an error. Bytes after the value are never read beyond the current chunk. Errors
// of `read` are returned wrapped.
template <class T>
Result<void> DecodeFirst(const ReadFn& read, size_t limit, T& out);

}  // namespace tarvik::json

#include "base/json_impl.h"  // template definitions
