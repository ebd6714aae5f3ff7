#include "ncm/v8.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/utf8.h"

namespace tarvik::ncm {

namespace {

// Values nested deeper than this many levels below the top value are refused, which also bounds the
// reader's recursion: the top value has depth 0, so 65 levels of containers fit.
constexpr int kMaxDepth = 64;

Error corrupt(std::string text) { return Error(std::move(text), ErrKind::kCorrupt); }
Error truncated() { return corrupt("ncm: V8 数据被截断"); }

// Each byte is the code point U+0000 to U+00FF.
std::string latin1ToUTF8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (unsigned char c : b) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// UTF-16 little-endian code units; an unpaired surrogate becomes U+FFFD and an odd last byte is dropped
// (JavaScript strings may hold lone surrogates, UTF-8 cannot).
std::string utf16LEToUTF8(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 2);
  size_t n = b.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(b[2 * i]) |
                                 (static_cast<unsigned char>(b[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < n; ++i) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char16_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendRune(out, (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(u));
  }
  return out;
}

// The reading state: input, position and the document that collects the object table.
class V8Reader {
 public:
  explicit V8Reader(std::string_view in) : in_(in) {}

  Result<V8Value> value(int depth);
  V8Doc doc;

 private:
  size_t remaining() const { return in_.size() - pos_; }
  Result<uint64_t> varint();
  Result<int64_t> zigzag();
  Result<double> float64();
  Result<std::string_view> rawString();
  Result<V8Value> backReference();
  Result<V8Value> object(int depth);
  Result<V8Value> denseArray(int depth);
  Result<V8Value> sparseArray(int depth);
  // Reads key/value pairs into object `id` until `end`, then steps over `end` and `trailing` varints.
  Result<void> properties(int depth, size_t id, char end, int trailing);

  std::string_view in_;
  size_t pos_ = 0;
};

Result<uint64_t> V8Reader::varint() {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= in_.size()) return truncated();
    auto b = static_cast<unsigned char>(in_[pos_++]);
    // At i == 9 the shift is 63: only the lowest bit of the tenth byte still fits, the rest is dropped.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return corrupt("ncm: varint 过长");
}

Result<int64_t> V8Reader::zigzag() {
  auto v = varint();
  if (!v) return v.error();
  return static_cast<int64_t>((*v >> 1) ^ (0 - (*v & 1)));
}

Result<double> V8Reader::float64() {
  if (remaining() < 8) return truncated();
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(in_[pos_ + i]);
  pos_ += 8;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

Result<std::string_view> V8Reader::rawString() {
  auto n = varint();
  if (!n) return n.error();
  if (*n > remaining()) return truncated();
  std::string_view s = in_.substr(pos_, *n);
  pos_ += *n;
  return s;
}

Result<V8Value> V8Reader::backReference() {
  auto id = varint();
  if (!id) return id.error();
  if (*id >= doc.Containers()) return corrupt(fmt::format("ncm: 对象引用 {} 越界（已知 {} 个）", *id, doc.Containers()));
  return doc.ValueOf(*id);
}

Result<void> V8Reader::properties(int depth, size_t id, char end, int trailing) {
  for (;;) {
    if (pos_ >= in_.size()) return truncated();
    if (in_[pos_] == end) break;
    auto k = value(depth + 1);
    if (!k) return k.error();
    auto key = PropKey(*k);
    if (!key) return key.error();
    auto v = value(depth + 1);
    if (!v) return v.error();
    // Looked up only now: reading the value may have grown the table.
    doc.MutableObject(id).insert_or_assign(std::move(*key), std::move(*v));
  }
  ++pos_;
  for (int i = 0; i < trailing; ++i) {
    auto n = varint();
    if (!n) return n.error();
  }
  return Ok();
}

Result<V8Value> V8Reader::object(int depth) {
  V8Value obj = doc.NewObject();  // takes its id before its properties are read
  auto r = properties(depth, obj.Id(), '{', 1);
  if (!r) return r.error();
  return obj;
}

Result<V8Value> V8Reader::sparseArray(int depth) {
  auto length = varint();  // the array's length; only the indexes present are kept
  if (!length) return length.error();
  V8Value obj = doc.NewObject();
  auto r = properties(depth, obj.Id(), '@', 2);
  if (!r) return r.error();
  return obj;
}

Result<V8Value> V8Reader::denseArray(int depth) {
  auto n = varint();
  if (!n) return n.error();
  // Every element takes at least one byte, so a longer array cannot be in the input.
  if (*n > remaining()) return corrupt(fmt::format("ncm: 数组长度 {} 超过剩余字节数", *n));
  V8Value arr = doc.NewArray();
  // No reserve(n): nested arrays could each claim the whole remaining input, so the list grows only with
  // the elements actually read.
  for (uint64_t i = 0; i < *n; ++i) {
    auto v = value(depth + 1);
    if (!v) return v.error();
    doc.MutableArray(arr.Id()).push_back(std::move(*v));
  }
  // Extra named properties of the array object are read and dropped; their keys are not checked.
  for (;;) {
    if (pos_ >= in_.size()) return truncated();
    if (in_[pos_] == '$') break;
    auto k = value(depth + 1);
    if (!k) return k.error();
    auto v = value(depth + 1);
    if (!v) return v.error();
  }
  ++pos_;
  for (int i = 0; i < 2; ++i) {
    auto c = varint();
    if (!c) return c.error();
  }
  return arr;
}

Result<V8Value> V8Reader::value(int depth) {
  if (depth > kMaxDepth) return corrupt("ncm: V8 嵌套过深");
  for (;;) {
    if (pos_ >= in_.size()) return truncated();
    size_t at = pos_;
    auto tag = static_cast<unsigned char>(in_[pos_++]);
    switch (tag) {
      case 0x00:  // padding, written to align two-byte strings
        continue;
      case 0xFF: {  // version header; the version does not change how this subset reads
        auto v = varint();
        if (!v) return v.error();
        continue;
      }
      case 0xFE:  // the browser's trailer offset: an 8-byte offset and a 4-byte size
        if (remaining() < 12) return truncated();
        pos_ += 12;
        continue;
      case '-':  // array hole
      case '0':  // null
      case '_':  // undefined
        return V8Value();
      case 'T':
        return V8Value::Bool(true);
      case 'F':
        return V8Value::Bool(false);
      case 'I': {
        auto v = zigzag();
        if (!v) return v.error();
        return V8Value::Int(*v);
      }
      case 'U': {
        auto v = varint();
        if (!v) return v.error();
        return V8Value::Int(static_cast<int64_t>(*v));
      }
      case 'N':
      case 'D': {  // a date is its time value in milliseconds
        auto v = float64();
        if (!v) return v.error();
        return V8Value::Number(*v);
      }
      case 'S':
      case '"':
      case 'c': {
        auto s = rawString();
        if (!s) return s.error();
        if (tag == 'S') return V8Value::String(std::string(*s));
        return V8Value::String(tag == '"' ? latin1ToUTF8(*s) : utf16LEToUTF8(*s));
      }
      case '^':
        return backReference();
      case 'o':
        return object(depth);
      case 'A':
        return denseArray(depth);
      case 'a':
        return sparseArray(depth);
      default:
        // The payload length of other tags is unknown, so they cannot be skipped.
        return corrupt(fmt::format("ncm: 未知的 V8 标签 0x{:02x}（偏移 {}）", tag, at));
    }
  }
}

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

V8Value V8Doc::ValueOf(size_t id) const {
  return std::holds_alternative<V8Object>(table_[id]) ? V8Value::Object(id) : V8Value::Array(id);
}

V8Value V8Doc::NewObject() {
  table_.emplace_back(std::in_place_type<V8Object>);
  return V8Value::Object(table_.size() - 1);
}

V8Value V8Doc::NewArray() {
  table_.emplace_back(std::in_place_type<V8Array>);
  return V8Value::Array(table_.size() - 1);
}

const V8Object* V8Doc::ObjectOf(const V8Value& v) const {
  if (v.Kind() != V8Kind::kObject || v.Id() >= table_.size()) return nullptr;
  return std::get_if<V8Object>(&table_[v.Id()]);
}

const V8Array* V8Doc::ArrayOf(const V8Value& v) const {
  if (v.Kind() != V8Kind::kArray || v.Id() >= table_.size()) return nullptr;
  return std::get_if<V8Array>(&table_[v.Id()]);
}

const V8Value* V8Doc::Get(const V8Value& obj, std::string_view key) const {
  const V8Object* o = ObjectOf(obj);
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Result<V8Doc> V8Parse(std::string_view bytes) {
  V8Reader r(bytes);
  auto v = r.value(0);
  if (!v) return v.error();
  r.doc.SetRoot(std::move(*v));
  return std::move(r.doc);
}

std::string_view KindName(V8Kind k) {
  switch (k) {
    case V8Kind::kNull: return "null";
    case V8Kind::kBool: return "boolean";
    case V8Kind::kInt: return "integer";
    case V8Kind::kNumber: return "number";
    case V8Kind::kString: return "string";
    case V8Kind::kObject: return "object";
    case V8Kind::kArray: return "array";
  }
  return "?";
}

Result<std::string> PropKey(const V8Value& v) {
  switch (v.Kind()) {
    case V8Kind::kString: return v.AsString();
    case V8Kind::kInt: return std::to_string(v.AsInt());
    case V8Kind::kNumber: return JSNumberText(v.AsNumber());
    default: return corrupt(fmt::format("ncm: 属性名不是字符串或数字（{}）", KindName(v.Kind())));
  }
}

std::string Utf16LE(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    char32_t c = DecodeRune(text, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

std::string JSNumberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return "0";
  if (d < 0) return "-" + JSNumberText(-d);
  // Shortest round-trip digits in scientific form "d.ddde±x", rearranged by ECMAScript's Number::toString:
  // the value is digits × 10^(n - k) with k digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  int k = static_cast<int>(digits.size());
  int n = exp + 1;
  if (k <= n && n <= 21) return digits + std::string(static_cast<size_t>(n - k), '0');
  if (0 < n && n <= 21) return digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  if (-6 < n && n <= 0) return "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  std::string out = digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  out += n - 1 >= 0 ? "e+" : "e-";
  out += std::to_string(std::abs(n - 1));
  return out;
}

std::string Show(const V8Doc& doc, const V8Value& v) {
  // Pass 1: how often each container is reached, counting every edge but walking each container once.
  std::vector<uint32_t> seen(doc.Containers(), 0);
  std::vector<const V8Value*> todo{&v};
  while (!todo.empty()) {
    const V8Value* cur = todo.back();
    todo.pop_back();
    if (cur->Kind() != V8Kind::kObject && cur->Kind() != V8Kind::kArray) continue;
    if (cur->Id() >= seen.size() || seen[cur->Id()]++ > 0) continue;
    if (const V8Object* o = doc.ObjectOf(*cur)) {
      for (const auto& [k, child] : *o) todo.push_back(&child);
    } else if (const V8Array* a = doc.ArrayOf(*cur)) {
      for (const auto& child : *a) todo.push_back(&child);
    }
  }

  // Pass 2: print from an explicit stack of pending pieces: literal text, a key or a value.
  struct Piece {
    const V8Value* value = nullptr;
    const std::string* key = nullptr;
    std::string_view text;
  };
  std::vector<uint32_t> label(doc.Containers(), 0);
  uint32_t nextLabel = 1;
  std::string out;
  std::vector<Piece> stack{{&v, nullptr, {}}};
  while (!stack.empty()) {
    Piece p = stack.back();
    stack.pop_back();
    if (p.key != nullptr) {
      appendJSONString(out, *p.key);
      continue;
    }
    if (p.value == nullptr) {
      out += p.text;
      continue;
    }
    const V8Value& cur = *p.value;
    switch (cur.Kind()) {
      case V8Kind::kNull: out += "null"; continue;
      case V8Kind::kBool: out += cur.AsBool() ? "true" : "false"; continue;
      case V8Kind::kInt: out += std::to_string(cur.AsInt()); continue;
      case V8Kind::kNumber:
        out += (cur.AsNumber() == 0 && std::signbit(cur.AsNumber())) ? "-0" : JSNumberText(cur.AsNumber());
        continue;
      case V8Kind::kString: appendJSONString(out, cur.AsString()); continue;
      case V8Kind::kObject:
      case V8Kind::kArray: break;
    }
    size_t id = cur.Id();
    if (id >= seen.size()) {
      out += "?";
      continue;
    }
    if (label[id] != 0) {
      out += "*" + std::to_string(label[id]);
      continue;
    }
    if (seen[id] > 1) {
      label[id] = nextLabel++;
      out += "&" + std::to_string(label[id]);
    } else {
      label[id] = UINT32_MAX;  // printed; reached only once, so never asked for again
    }
    // Children are pushed in reverse so that they pop in order.
    if (const V8Object* o = doc.ObjectOf(cur)) {
      out += "{";
      stack.push_back({nullptr, nullptr, "}"});
      for (auto it = o->rbegin(); it != o->rend(); ++it) {
        stack.push_back({&it->second, nullptr, {}});
        stack.push_back({nullptr, nullptr, ":"});
        stack.push_back({nullptr, &it->first, {}});
        if (std::next(it) != o->rend()) stack.push_back({nullptr, nullptr, ","});
      }
    } else if (const V8Array* a = doc.ArrayOf(cur)) {
      out += "[";
      stack.push_back({nullptr, nullptr, "]"});
      for (size_t i = a->size(); i-- > 0;) {
        stack.push_back({&(*a)[i], nullptr, {}});
        if (i > 0) stack.push_back({nullptr, nullptr, ","});
      }
    }
  }
  return out;
}

bool Equal(const V8Doc& a, const V8Value& va, const V8Doc& b, const V8Value& vb) {
  // Containers are paired as they are met; a pair met again is taken as equal (this is what makes cycles
  // terminate), and a container paired with two different partners means the sharing differs.
  std::vector<size_t> toB(a.Containers(), SIZE_MAX), toA(b.Containers(), SIZE_MAX);
  std::vector<std::pair<const V8Value*, const V8Value*>> todo{{&va, &vb}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->Kind() != y->Kind()) return false;
    switch (x->Kind()) {
      case V8Kind::kNull: continue;
      case V8Kind::kBool:
        if (x->AsBool() != y->AsBool()) return false;
        continue;
      case V8Kind::kInt:
        if (x->AsInt() != y->AsInt()) return false;
        continue;
      case V8Kind::kNumber:
        if (!(x->AsNumber() == y->AsNumber() || (std::isnan(x->AsNumber()) && std::isnan(y->AsNumber())))) {
          return false;
        }
        continue;
      case V8Kind::kString:
        if (x->AsString() != y->AsString()) return false;
        continue;
      case V8Kind::kObject:
      case V8Kind::kArray: break;
    }
    size_t ix = x->Id(), iy = y->Id();
    if (ix >= toB.size() || iy >= toA.size()) return false;
    if (toB[ix] != SIZE_MAX || toA[iy] != SIZE_MAX) {
      if (toB[ix] != iy || toA[iy] != ix) return false;
      continue;
    }
    toB[ix] = iy;
    toA[iy] = ix;
    if (const V8Object* ox = a.ObjectOf(*x)) {
      const V8Object* oy = b.ObjectOf(*y);
      if (oy == nullptr || ox->size() != oy->size()) return false;
      for (auto i = ox->begin(), j = oy->begin(); i != ox->end(); ++i, ++j) {
        if (i->first != j->first) return false;
        todo.emplace_back(&i->second, &j->second);
      }
    } else {
      const V8Array* ax = a.ArrayOf(*x);
      const V8Array* ay = b.ArrayOf(*y);
      if (ax == nullptr || ay == nullptr || ax->size() != ay->size()) return false;
      for (size_t i = 0; i < ax->size(); ++i) todo.emplace_back(&(*ax)[i], &(*ay)[i]);
    }
  }
  return true;
}

}  // namespace tarvik::ncm
