// Template definitions for base/json.h: the value writer and the typed reader, both driven by the
// records' JsonFields declarations. Only json.h includes this file.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace tarvik::json {
namespace detail {

// --- Type traits ------------------------------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class X, size_t N>
struct IsStdArray<std::array<X, N>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
// Keys must be exactly std::string. A map with another key type misses this match and ends at the
// static_assert of the writer or reader unless it has its own declaration.
template <class X, class C, class A>
struct IsStringMap<std::map<std::string, X, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

// int8_t and uint8_t are signed and unsigned char, which kIsCharType does not list, so they are
// written as numbers. Plain char matches no branch and is rejected at compile time.
template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !kIsCharType<T>;

template <class T>
inline constexpr bool kIsStringLike =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*>;

// A record: a type with a JsonFields declaration found by argument-dependent lookup.
template <class T>
concept Record = requires(const T* p) {
  JsonFields(p);
};

// decodeValue tests this before everything else, so a hook also receives null and takes precedence
// over a JsonFields declaration.
template <class T>
concept HasDecodeHook = requires(const Value& v, T& t) {
  { JsonDecode(v, t) } -> std::same_as<Result<void>>;
};

// The null pointer just selects the overload and is never read. JsonFields has to be usable in a
// constant expression for this to compile.
template <class T>
inline constexpr auto kFields = JsonFields(static_cast<const T*>(nullptr));

template <class T>
inline constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields<T>)>>;

// Same order as kFields, so an index found by matchKey in this array also selects the field in
// decodeFieldAt.
template <class T>
inline constexpr auto kFieldKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, kFields<T>);

// Depends on T so that the static_assert using it fires when its branch is instantiated, not when
// the template is merely parsed.
template <class>
inline constexpr bool kUnsupported = false;

// --- Non-template helpers (json.cc) ------------------------------------------------------------------

// Appends the number; false (nothing appended) for NaN and infinities.
bool appendDouble(std::string& out, double v);
void appendBase64(std::string& out, std::string_view bytes);
Error unsupportedValue(double v);

Result<Value> parseText(std::string_view text, bool wholeText);
Result<Value> readFirst(const ReadFn& read, size_t limit);

// Where the reader is, for error texts: a chain of member names and list positions on the stack.
struct PathNode {
  // Points into the caller's stack frame and is null at the top level. A node is valid only during
  // the nested decode call, so an error has to build its text from the chain before returning.
  const PathNode* up;
  std::string_view key;
  size_t index;
  bool isIndex;
};
Error typeError(const Value& v, const PathNode* path, std::string_view type);
Error base64Error(const Error& cause, const PathNode* path);
Result<std::string> decodeBase64(std::string_view text);

// Index of the field for input key `key`: an exact match first, else the first field whose case-folded
// name equals the case-folded key; `folded` holds the fields' folded names. `keys.size()` when none.
size_t matchKey(std::string_view key, const std::string_view* keys, const std::string* folded, size_t n);
std::vector<std::string> foldKeys(const std::string_view* keys, size_t n);

// --- Writing -----------------------------------------------------------------------------------------

struct Encoder {
  std::string& out;
  int indent = 0;  // blanks per level; 0 writes compact text
  int depth = 0;
  // Encoding carries on after a bad number; encodeInto checks this flag once at the end and
  // discards the text.
  bool failed = false;
  double badValue = 0;  // the first number that could not be written
};

// Callers check e.indent first, since this writes a line feed even in compact mode. With indent 2
// and depth 2 the next line starts with 4 blanks.
inline void newline(Encoder& e) {
  e.out += '\n';
  e.out.append(static_cast<size_t>(e.indent * e.depth), ' ');
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Negative zero compares equal to 0 and counts as empty. NaN does not, so a kOmitEmpty member
    // holding NaN still reaches the encoder and fails the encoding.
    return v == 0;
  } else if constexpr (kIsStringLike<T>) {
    return std::string_view(v).empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsStdArray<T>::value) {
    // Looks at the length, not the contents: an array of three zeros is not empty and is written
    // even with kOmitEmpty.
    return std::tuple_size_v<T> == 0;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return !v.data || v.data->empty();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
void encodeValue(Encoder& e, const T& v, unsigned flags);

template <class List>
void encodeList(Encoder& e, const List& v) {
  e.out += '[';
  // Returns before depth changes, so an empty list stays "[]" in indented output too.
  if (v.empty()) {
    e.out += ']';
    return;
  }
  ++e.depth;
  bool first = true;
  // Naming the element type gives encodeValue a real bool for std::vector<bool>, where auto could
  // deduce a proxy type that no branch accepts.
  for (const typename List::value_type& x : v) {
    if (!first) e.out += ',';
    first = false;
    if (e.indent) newline(e);
    // Flags belong to the member, not to its elements: with kEmptyArray an outer empty list gives
    // [], but a list holding one empty list gives [null].
    encodeValue(e, x, 0);
  }
  --e.depth;
  if (e.indent) newline(e);
  e.out += ']';
}

// Opens one member of an object: separator, line break and key.
inline void beginMember(Encoder& e, bool& first, std::string_view key) {
  if (!first) e.out += ',';
  // Depth rises with the first member actually written, not at the opening brace. endObject relies
  // on the same flag to undo it, so an object whose members were all left out is written as {}
  // with no line break.
  if (first) ++e.depth;
  first = false;
  if (e.indent) newline(e);
  AppendString(e.out, key);
  e.out += e.indent ? ": " : ":";
}

inline void endObject(Encoder& e, bool first) {
  if (!first) {
    --e.depth;
    if (e.indent) newline(e);
  }
  e.out += '}';
}

template <class Map>
void encodeMap(Encoder& e, const Map& m) {
  e.out += '{';
  bool first = true;
  for (const auto& [k, x] : m) {
    beginMember(e, first, k);
    encodeValue(e, x, 0);
  }
  endObject(e, first);
}

// Both reasons to skip a member are settled before beginMember runs, so a skipped member leaves no
// comma or key behind and `first` stays correct for the next one.
template <class T, class C, class M>
void encodeField(Encoder& e, const T& rec, const Field<C, M>& f, bool& first) {
  const M& m = rec.*(f.member);
  // Tested before kNullWhenAbsent, so an absent optional carrying both flags is left out rather
  // than written as null.
  if ((f.flags & kOmitEmpty) && isEmpty(m)) return;
  if constexpr (IsOptional<M>::value) {
    if (!m && !(f.flags & kNullWhenAbsent)) return;
  }
  beginMember(e, first, f.key);
  encodeValue(e, m, f.flags);
}

template <class T>
void encodeRecord(Encoder& e, const T& v) {
  e.out += '{';
  bool first = true;
  // The comma fold runs left to right, which yields the declared key order and lets the calls
  // share `first`.
  std::apply([&](const auto&... f) { (encodeField(e, v, f, first), ...); }, kFields<T>);
  endObject(e, first);
}

template <class T>
void encodeValue(Encoder& e, const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, bool>) {
    e.out += v ? "true" : "false";
  } else if constexpr (kIsInteger<T>) {
    // The longest 64-bit results, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars has room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    e.out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, double>) {
    // Nothing is appended for a bad number, so the text is malformed from here on until encodeInto
    // cuts it off. Only the first bad value is kept for the error.
    if (!appendDouble(e.out, v) && !e.failed) {
      e.failed = true;
      e.badValue = v;
    }
  } else if constexpr (kIsStringLike<T>) {
    AppendString(e.out, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.data) {
      appendBase64(e.out, *v.data);
    } else {
      e.out += "null";
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      // Passing the flags on lets kEmptyArray reach a list held in a present optional.
      encodeValue(e, *v, flags);
    } else {
      e.out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && !(flags & kEmptyArray)) {
      e.out += "null";
    } else {
      encodeList(e, v);
    }
  } else if constexpr (IsStdArray<T>::value) {
    encodeList(e, v);
  } else if constexpr (IsStringMap<T>::value) {
    encodeMap(e, v);
  } else if constexpr (Record<T>) {
    encodeRecord(e, v);
  } else {
    // float lands here as well, because double is the one floating-point type handled above.
    static_assert(kUnsupported<T>, "json: type cannot be written (no JsonFields declaration?)");
  }
}

// Shared by all the writing entry points. `out` may already hold text, so its size is noted first
// and a failed encoding is cut back to exactly that length.
template <class T>
Result<void> encodeInto(std::string& out, const T& v, int indent) {
  size_t mark = out.size();
  Encoder e{out, indent};
  encodeValue(e, v, 0);
  if (e.failed) {
    out.resize(mark);
    return unsupportedValue(e.badValue);
  }
  return {};
}

// --- Reading -----------------------------------------------------------------------------------------

template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    constexpr size_t bits = sizeof(T) * 8;
    if constexpr (std::is_signed_v<T>) {
      return bits == 8 ? "int8" : bits == 16 ? "int16" : bits == 32 ? "int32" : "int64";
    } else {
      return bits == 8 ? "uint8" : bits == 16 ? "uint16" : bits == 32 ? "uint32" : "uint64";
    }
  } else if constexpr (std::is_same_v<T, double>) {
    return "double";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "Base64 string";
  } else if constexpr (IsOptional<T>::value) {
    // An optional is named after its content, since null is accepted before any type check can
    // fail.
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

template <class T>
Result<void> decodeValue(const Value& v, T& out, const PathNode* path);

// Turns the run-time index into a compile-time field. With idx 2, the tests for 0 and 1 are false,
// the third stores the decode result in r and yields true, and || skips the rest. An index
// matching no field would return success, so decodeRecord filters out n beforehand.
template <class T, size_t... Is>
Result<void> decodeFieldAt(const Value& v, T& out, size_t idx, const PathNode* path,
                           std::index_sequence<Is...>) {
  Result<void> r;
  (void)((idx == Is && (r = decodeValue(v, out.*(std::get<Is>(kFields<T>).member), path), true)) || ...);
  return r;
}

template <class T>
Result<void> decodeRecord(const Value& v, T& out, const PathNode* path) {
  constexpr size_t n = kFieldCount<T>;
  // Built once per record type, on first use; initialization of a local static is thread-safe, and
  // the vector is only read afterwards.
  static const std::vector<std::string> folded = foldKeys(kFieldKeys<T>.data(), n);
  // Members are applied in input order straight into `out`, which makes the last duplicate win and
  // merges nested records: {"item":{"name":"a"},"item":{"n":2}} leaves name "a" and n 2. An error
  // stops the loop with the earlier members already stored.
  for (const Value& m : v.items) {
    size_t idx = matchKey(m.key, kFieldKeys<T>.data(), folded.data(), n);
    if (idx == n) continue;  // unknown keys are ignored
    PathNode node{path, kFieldKeys<T>[idx], 0, false};
    Result<void> r = decodeFieldAt(m, out, idx, &node, std::make_index_sequence<n>{});
    if (!r) return r;
  }
  return {};
}

// in_range compares true numeric values whatever the signedness, so 300 is refused for int8_t and
// -1 for uint32_t instead of wrapping. A kDouble value is an error for an integer member even if
// it is whole. `out` is untouched on failure.
template <class I>
Result<void> decodeInteger(const Value& v, I& out, const PathNode* path) {
  if (v.kind == Value::Kind::kInt && std::in_range<I>(v.intValue)) {
    out = static_cast<I>(v.intValue);
    return {};
  }
  if (v.kind == Value::Kind::kUint && std::in_range<I>(v.uintValue)) {
    out = static_cast<I>(v.uintValue);
    return {};
  }
  return typeError(v, path, typeName<I>());
}

template <class T>
Result<void> decodeValue(const Value& v, T& out, const PathNode* path) {
  using K = Value::Kind;
  if constexpr (HasDecodeHook<T>) {
    return JsonDecode(v, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    // Takes null too, storing it as a kNull value instead of leaving the member unchanged.
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.kind == K::kNull) {
      out.reset();
      return {};
    }
    // A value already present is kept and decoded into, so repeated objects merge inside an
    // optional as well. If decoding then fails, the optional stays present.
    if (!out) out.emplace();
    return decodeValue(v, *out, path);
  } else {
    if (v.kind == K::kNull) {
      if constexpr (std::is_same_v<T, Bytes>) out.data.reset();
      return {};  // an ordinary member stays as it was
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (v.kind != K::kBool) return typeError(v, path, typeName<T>());
      out = v.boolValue;
    } else if constexpr (kIsInteger<T>) {
      return decodeInteger(v, out, path);
    } else if constexpr (std::is_same_v<T, double>) {
      // Integer literals are accepted, as doubleValue is set for every number. A literal too large
      // for a double arrives as infinity and is refused, so a decoded double can always be written
      // again.
      if (!v.IsNumber() || !std::isfinite(v.doubleValue)) return typeError(v, path, typeName<T>());
      out = v.doubleValue;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.kind != K::kString) return typeError(v, path, typeName<T>());
      out = v.text;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (v.kind != K::kString) return typeError(v, path, typeName<T>());
      // Decoded into a local first, so invalid Base64 leaves the previous bytes in place.
      Result<std::string> bytes = decodeBase64(v.text);
      if (!bytes) return base64Error(bytes.error(), path);
      out.data = std::move(*bytes);
    } else if constexpr (IsVector<T>::value) {
      if (v.kind != K::kArray) return typeError(v, path, typeName<T>());
      // A list replaces the old contents rather than merging with them. After an error it holds
      // the elements decoded so far.
      out.clear();
      out.reserve(v.items.size());
      for (size_t i = 0; i < v.items.size(); ++i) {
        // Starts from a zero value, which is what a null element leaves behind: [1,null,3] read as
        // integers gives 1, 0, 3.
        typename T::value_type x{};
        PathNode node{path, {}, i, true};
        Result<void> r = decodeValue(v.items[i], x, &node);
        if (!r) return r;
        out.push_back(std::move(x));
      }
    } else if constexpr (IsStdArray<T>::value) {
      // Extra elements are ignored; missing ones are reset to zero.
      if (v.kind != K::kArray) return typeError(v, path, typeName<T>());
      // Elements are decoded in place, so null keeps the old element while a missing one is reset:
      // {1,2,3} read from [9,null] becomes {9,2,0}.
      for (size_t i = 0; i < out.size(); ++i) {
        if (i >= v.items.size()) {
          out[i] = typename T::value_type{};
          continue;
        }
        PathNode node{path, {}, i, true};
        Result<void> r = decodeValue(v.items[i], out[i], &node);
        if (!r) return r;
      }
    } else if constexpr (IsStringMap<T>::value) {
      // Each member is decoded into a fresh element; a repeated name replaces the earlier one.
      if (v.kind != K::kObject) return typeError(v, path, typeName<T>());
      // The map is not cleared first, so entries already in `out` whose names do not occur in the
      // input survive.
      for (const Value& m : v.items) {
        typename T::mapped_type x{};
        PathNode node{path, m.key, 0, false};
        Result<void> r = decodeValue(m, x, &node);
        if (!r) return r;
        out.insert_or_assign(m.key, std::move(x));
      }
    } else if constexpr (Record<T>) {
      if (v.kind != K::kObject) return typeError(v, path, typeName<T>());
      return decodeRecord(v, out, path);
    } else {
      static_assert(kUnsupported<T>, "json: type cannot be read (no JsonFields declaration?)");
    }
    return {};
  }
}

}  // namespace detail

template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  out.reserve(256);
  Result<void> r = detail::encodeInto(out, v, 0);
  if (!r) return r.error();
  return out;
}

template <class T>
Result<std::string> MarshalIndent(const T& v) {
  std::string out;
  out.reserve(256);
  Result<void> r = detail::encodeInto(out, v, 2);
  if (!r) return r.error();
  return out;
}

template <class T>
Result<void> AppendValue(std::string& out, const T& v) {
  return detail::encodeInto(out, v, 0);
}

// The text is parsed completely before `out` is touched, so malformed text leaves it unchanged;
// partial filling comes from errors in the typed step. Members the text does not mention keep
// their previous values.
template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  Result<Value> v = detail::parseText(text, true);
  if (!v) return v.error();
  return detail::decodeValue(*v, out, nullptr);
}

template <class T>
Result<void> UnmarshalFirst(std::string_view text, T& out) {
  Result<Value> v = detail::parseText(text, false);
  if (!v) return v.error();
  return detail::decodeValue(*v, out, nullptr);
}

// The input has already been consumed when the typed step runs, so after a wrong-type error the
// same value cannot be read again from `read`.
template <class T>
Result<void> DecodeFirst(const ReadFn& read, size_t limit, T& out) {
  Result<Value> v = detail::readFirst(read, limit);
  if (!v) return v.error();
  return detail::decodeValue(*v, out, nullptr);
}

}  // namespace tarvik::json
