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
// std::map<std::string, X> (keys in ascending byte order), json::Bytes, and nested records.
// Flag kOmitEmpty leaves a member out when it is 0, "", false, absent or empty.
//
// Writing: compact by default, keys in declared order, '<' '>' '&' U+2028 U+2029 escaped, invalid UTF-8 as
// \ufffd, shortest round-trip numbers (plain for 1e-6 <= |x| < 1e21, else exponent form); NaN and
// infinities fail the whole encoding. Reading (Boost.JSON): keys matched exactly first, else by Unicode
// simple case folding; the last duplicate wins; unknown keys ignored; wrong types are errors; null leaves a
// member unchanged. Thread-safe (no shared state).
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

enum : unsigned { kOmitEmpty = 1 };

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

// Appends `s` as a JSON string with the agent's escapes.
void AppendString(std::string& out, std::string_view s);
// Appends the shortest round-trip form of `v`; error for NaN and infinities.
Result<void> AppendDouble(std::string& out, double v);

// Compact encoding of a record (or any supported type).
template <class T>
Result<std::string> Marshal(const T& v);
// Two-space indented encoding ("key": value, one member per line, no final line feed).
template <class T>
Result<std::string> MarshalIndent(const T& v);

// Decodes a whole text: only white space may follow the value.
template <class T>
Result<void> Unmarshal(std::string_view text, T& out);
// Decodes the first value of `text`, ignoring whatever follows it.
template <class T>
Result<void> UnmarshalFirst(std::string_view text, T& out);

// Reads bytes for DecodeFirst: fills up to `n` bytes, returns the count (0 at the end) or an error.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// Decodes the first JSON value from `read`, consuming at most `limit` bytes; a value that has not ended
// within the limit is an error. Bytes after the value are never read beyond the current chunk.
template <class T>
Result<void> DecodeFirst(const ReadFn& read, size_t limit, T& out);

}  // namespace tarvik::json

#include "base/json_impl.h"  // template definitions
