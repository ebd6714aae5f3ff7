// V8 values: a reader for the subset of V8's structured-clone wire format that JSON-like data needs
// (primitives, strings, plain objects, dense and sparse arrays, back-references), as the NetEase Cloud
// Music client's IndexedDB records hold it. Any other kind of value stops the read with an error.
//
// A parse gives a V8Doc: the document owns every object and array in one table indexed by object id, and a
// V8Value names a container only by that id. Back-references may therefore form cycles (an object that
// contains itself) without any ownership cycle; copying, destroying, comparing and printing a document
// never recurse through references. Documents are plain values: safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tarvik::ncm {

enum class V8Kind : uint8_t { kNull, kBool, kInt, kNumber, kString, kObject, kArray };

// One value. Scalars and strings are held inline; objects and arrays by their id in the owning V8Doc.
class V8Value {
 public:
  V8Value() = default;
  static V8Value Bool(bool b) { return V8Value(b); }
  static V8Value Int(int64_t i) { return V8Value(i); }
  static V8Value Number(double d) { return V8Value(d); }
  static V8Value String(std::string s) { return V8Value(std::move(s)); }
  static V8Value Object(size_t id) { return V8Value(ObjectRef{id}); }
  static V8Value Array(size_t id) { return V8Value(ArrayRef{id}); }

  V8Kind Kind() const { return static_cast<V8Kind>(v_.index()); }
  bool IsNull() const { return Kind() == V8Kind::kNull; }
  // Accessors. Requires: the matching Kind().
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsNumber() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  // The container's id in its document. Requires: kObject or kArray.
  size_t Id() const { return Kind() == V8Kind::kObject ? std::get<ObjectRef>(v_).id : std::get<ArrayRef>(v_).id; }

 private:
  struct ObjectRef {
    size_t id;
  };
  struct ArrayRef {
    size_t id;
  };
  template <class T>
  explicit V8Value(T v) : v_(std::move(v)) {}

  // The order of the alternatives follows V8Kind.
  std::variant<std::monostate, bool, int64_t, double, std::string, ObjectRef, ArrayRef> v_;
};

// A dictionary from string keys to values; a later duplicate key replaces the earlier value. Kept sorted by
// key bytes, which is also the order in which Show prints it.
using V8Object = std::map<std::string, V8Value, std::less<>>;
using V8Array = std::vector<V8Value>;

// The result of one parse: the top value and the table of every object and array, by id (the order in
// which they began in the input).
class V8Doc {
 public:
  const V8Value& Root() const { return root_; }
  size_t Containers() const { return table_.size(); }

  // The object or array that `v` names; nullptr when `v` is of another kind or not of this document.
  const V8Object* ObjectOf(const V8Value& v) const;
  const V8Array* ArrayOf(const V8Value& v) const;
  // Property `key` of object `obj`; nullptr when `obj` is not an object or lacks the key.
  const V8Value* Get(const V8Value& obj, std::string_view key) const;

  // The value that names container `id`. Requires: id < Containers().
  V8Value ValueOf(size_t id) const;

  // For the parser: appends an empty container and gives its value.
  V8Value NewObject();
  V8Value NewArray();
  V8Object& MutableObject(size_t id) { return std::get<V8Object>(table_[id]); }
  V8Array& MutableArray(size_t id) { return std::get<V8Array>(table_[id]); }
  void SetRoot(V8Value v) { root_ = std::move(v); }

 private:
  V8Value root_;
  std::vector<std::variant<V8Object, V8Array>> table_;
};

// Reads one value from the start of `bytes` (depth 0); bytes after it are ignored. Errors, all of kind
// kCorrupt, carry the fixed texts "ncm: V8 数据被截断", "ncm: varint 过长", "ncm: V8 嵌套过深",
// "ncm: 未知的 V8 标签 0x..（偏移 N）", "ncm: 对象引用 N 越界（已知 M 个）",
// "ncm: 属性名不是字符串或数字（kind）" and "ncm: 数组长度 N 超过剩余字节数". Nesting is limited to 65
// levels, and no list is sized beyond the input's length before its elements are read.
Result<V8Doc> V8Parse(std::string_view bytes);

// The key text of a property name: a string as it is, an integer in decimal, a number as JavaScript
// prints it; any other kind fails with "ncm: 属性名不是字符串或数字（kind）".
Result<std::string> PropKey(const V8Value& v);

// `text` (UTF-8) as UTF-16 little-endian code units, code points above U+FFFF as surrogate pairs; invalid
// UTF-8 bytes become U+FFFD. This is how a two-byte V8 string holds the same text.
std::string Utf16LE(std::string_view text);

// A number as JavaScript's Number.prototype.toString prints it: shortest round-trip digits, plain notation
// for exponents from -7 to 20, else "1e+21" / "1.5e-7"; "NaN", "Infinity", "-Infinity"; -0 prints "0".
std::string JSNumberText(double d);

// The name of a kind, for messages ("null", "boolean", "integer", "number", "string", "object", "array").
std::string_view KindName(V8Kind k);

// A one-line text of `v`, JSON-like: null, true, 12, 1.5, "text" (escaped as JSON.stringify does), arrays
// [a,b], objects {"k":v} with keys in byte order. A container reached more than once is printed in full
// the first time with a label, "&1{...}", and as "*1" afterwards, so shared and cyclic values print in
// time and space linear in the document. Numbers print as JSNumberText, except -0 as "-0".
std::string Show(const V8Doc& doc, const V8Value& v);
inline std::string Show(const V8Doc& doc) { return Show(doc, doc.Root()); }

// Structural equality of two values that also requires the same sharing: where one side reaches the same
// container twice, the other must too. Works on cyclic values without recursion.
bool Equal(const V8Doc& a, const V8Value& va, const V8Doc& b, const V8Value& vb);
inline bool operator==(const V8Doc& a, const V8Doc& b) { return Equal(a, a.Root(), b, b.Root()); }

}  // namespace tarvik::ncm
