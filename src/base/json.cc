// The non-template half of the JSON writer and reader: string and number output, and a Boost.JSON SAX
// handler that builds a Value tree. The tree keeps duplicate keys and the literal text of numbers, which
// the Boost DOM would lose (it keeps only the last duplicate, and its 1.81 number conversion is not
// always correctly rounded).
#include "base/json.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <exception>

#include "base/base64.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace tarvik::json {
namespace {

// ASCII bytes written as they are inside a JSON string.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n = UTF8SeqLen(s, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source, so they are escaped as well.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

Result<void> AppendDouble(std::string& out, double v) {
  if (!detail::appendDouble(out, v)) return detail::unsupportedValue(v);
  return {};
}

namespace detail {

bool appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // The scientific form of std::to_chars carries the shortest round-trip digits; the plain form is laid
  // out from those digits, because the fixed form of std::to_chars prints large values with all their
  // exact digits (123456789012345683968 instead of 123456789012345680000).
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" becomes "1e-7"; positive exponents keep their two digits.
    size_t e = sci.find('e');
    if (sci.size() - e == 4 && sci[e + 1] == '-' && sci[e + 2] == '0') {
      out.append(sci.substr(0, e + 2));
      out += sci[e + 3];
    } else {
      out.append(sci);
    }
    return true;
  }
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  char digits[24];
  size_t n = 0;
  for (char c : mant) {
    if (c != '.') digits[n++] = c;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, n - static_cast<size_t>(point));
  }
  return true;
}

void appendBase64(std::string& out, std::string_view bytes) {
  out += '"';
  out += Base64StdEncode(bytes);
  out += '"';
}

Result<std::string> decodeBase64(std::string_view text) { return Base64StdDecode(text); }

Error unsupportedValue(double v) {
  const char* what = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
  return Error(std::string("json: unsupported value: ") + what);
}

namespace {

std::string pathText(const PathNode* path) {
  std::vector<const PathNode*> nodes;
  for (; path; path = path->up) nodes.push_back(path);
  std::string out;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if ((*it)->isIndex) {
      out += fmt::format("[{}]", (*it)->index);
    } else {
      if (!out.empty()) out += '.';
      out += (*it)->key;
    }
  }
  return out;
}

std::string placeText(const PathNode* path) {
  if (!path) return "value";
  std::string out = "field ";
  AppendString(out, pathText(path));
  return out;
}

}  // namespace

Error typeError(const Value& v, const PathNode* path, std::string_view type) {
  std::string what;
  switch (v.kind) {
    case Value::Kind::kNull:
      what = "null";
      break;
    case Value::Kind::kBool:
      what = "bool";
      break;
    case Value::Kind::kString:
      what = "string";
      break;
    case Value::Kind::kArray:
      what = "array";
      break;
    case Value::Kind::kObject:
      what = "object";
      break;
    default:
      what = "number " + v.text;
  }
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", what, placeText(path), type));
}

Error base64Error(const Error& cause, const PathNode* path) {
  return cause.Wrap("json: bad Base64 text in " + placeText(path));
}

std::vector<std::string> foldKeys(const std::string_view* keys, size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(CaseFold(keys[i]));
  return out;
}

namespace {

// CaseFold of each ASCII byte, computed once; -1 where the folded form is not one ASCII byte.
const std::array<int16_t, 128>& asciiFold() {
  static const std::array<int16_t, 128> table = [] {
    std::array<int16_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
      std::string f = CaseFold(std::string(1, static_cast<char>(c)));
      t[c] = f.size() == 1 && static_cast<unsigned char>(f[0]) < 0x80 ? static_cast<int16_t>(f[0]) : -1;
    }
    return t;
  }();
  return table;
}

// The folded form of `key` when every byte of it is ASCII with a one-byte fold, else nullopt.
std::optional<std::string> foldASCII(std::string_view key) {
  const auto& fold = asciiFold();
  std::string out(key.size(), '\0');
  for (size_t j = 0; j < key.size(); ++j) {
    auto c = static_cast<unsigned char>(key[j]);
    if (c >= 0x80 || fold[c] < 0) return std::nullopt;
    out[j] = static_cast<char>(fold[c]);
  }
  return out;
}

}  // namespace

size_t matchKey(std::string_view key, const std::string_view* keys, const std::string* folded, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return i;
  }
  // Most keys are short ASCII (and many are simply unknown): folding them by table keeps them in the
  // string's inline buffer and out of the Unicode tables.
  std::optional<std::string> ascii = foldASCII(key);
  std::string f = ascii ? std::move(*ascii) : CaseFold(key);
  for (size_t i = 0; i < n; ++i) {
    if (folded[i] == f) return i;
  }
  return n;
}

// --- Parsing -----------------------------------------------------------------------------------------

namespace {

// Builds a Value tree from the parser's events. Finished values wait on one shared stack until their
// array or object closes; the parser then says how many elements it had, so each container's list is
// built once at its exact size instead of growing (and moving its elements) member by member.
struct TreeBuilder {
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  using ErrorCode = boost::system::error_code;
  using StringView = boost::json::string_view;

  struct Open {
    Value::Kind kind;
    std::string key;  // the container's own member name, when its parent is an object
  };
  std::vector<Open> open;     // arrays and objects not yet closed, outermost first
  std::vector<Value> values;  // finished elements of the open containers, in order
  Value root;
  std::string key;   // name of the next member of the innermost object
  std::string part;  // pieces of a string, key or number split across input chunks

  std::string take(StringView last) {
    std::string t;
    if (part.empty()) {
      t.assign(last.data(), last.size());
    } else {
      part.append(last.data(), last.size());
      t = std::move(part);
      part.clear();
    }
    return t;
  }
  std::string takeText(StringView last) {
    std::string t = take(last);
    if (!ValidUTF8(t)) t = SanitizeUTF8(t);
    return t;
  }
  bool inObject() const { return !open.empty() && open.back().kind == Value::Kind::kObject; }

  void add(Value&& v) {
    if (open.empty()) {
      root = std::move(v);
      return;
    }
    if (inObject()) v.key = std::move(key);
    values.push_back(std::move(v));
  }
  bool begin(Value::Kind kind) {
    open.push_back({kind, inObject() ? std::move(key) : std::string()});
    return true;
  }
  bool end(size_t n) {
    Value v;
    v.kind = open.back().kind;
    v.key = std::move(open.back().key);
    open.pop_back();
    auto first = values.end() - static_cast<std::ptrdiff_t>(n);
    v.items.assign(std::make_move_iterator(first), std::make_move_iterator(values.end()));
    values.erase(first, values.end());
    if (open.empty()) {
      root = std::move(v);
    } else {
      values.push_back(std::move(v));
    }
    return true;
  }
  // Numbers are converted from their literal with std::from_chars, which rounds correctly. A literal
  // beyond the double range keeps the parser's ±infinity; one below it becomes a signed zero.
  Value number(Value::Kind kind, double approx, StringView last) {
    Value v;
    v.kind = kind;
    v.text = take(last);
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), v.doubleValue);
    if (r.ec == std::errc::result_out_of_range) {
      v.doubleValue = std::fabs(approx) > 1 ? std::copysign(HUGE_VAL, approx) : std::copysign(0.0, approx);
    } else if (r.ec != std::errc()) {
      v.doubleValue = approx;
    }
    return v;
  }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_array_begin(ErrorCode&) { return begin(Value::Kind::kArray); }
  bool on_array_end(size_t n, ErrorCode&) { return end(n); }
  bool on_object_begin(ErrorCode&) { return begin(Value::Kind::kObject); }
  bool on_object_end(size_t n, ErrorCode&) { return end(n); }
  bool on_string_part(StringView s, size_t, ErrorCode&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(StringView s, size_t, ErrorCode&) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = takeText(s);
    add(std::move(v));
    return true;
  }
  bool on_key_part(StringView s, size_t, ErrorCode&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(StringView s, size_t, ErrorCode&) {
    key = takeText(s);
    return true;
  }
  bool on_number_part(StringView s, ErrorCode&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, StringView s, ErrorCode&) {
    Value v = number(Value::Kind::kInt, static_cast<double>(i), s);
    v.intValue = i;
    add(std::move(v));
    return true;
  }
  bool on_uint64(uint64_t u, StringView s, ErrorCode&) {
    Value v = number(Value::Kind::kUint, static_cast<double>(u), s);
    v.uintValue = u;
    add(std::move(v));
    return true;
  }
  bool on_double(double d, StringView s, ErrorCode&) {
    add(number(Value::Kind::kDouble, d, s));
    return true;
  }
  bool on_bool(bool b, ErrorCode&) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolValue = b;
    add(std::move(v));
    return true;
  }
  bool on_null(ErrorCode&) {
    add(Value{});
    return true;
  }
  bool on_comment_part(StringView, ErrorCode&) { return true; }
  bool on_comment(StringView, ErrorCode&) { return true; }
};

using Parser = boost::json::basic_parser<TreeBuilder>;

boost::json::parse_options parseOptions() {
  boost::json::parse_options o;
  o.allow_invalid_utf8 = true;  // repaired to U+FFFD by the builder
  o.max_depth = 1000;
  return o;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Error parseError(const boost::system::error_code& ec, size_t offset) {
  if (ec == boost::json::error::incomplete) return Error("json: unexpected end of JSON input");
  return Error(fmt::format("json: {} at offset {}", ec.message(), offset));
}

int hex4(std::string_view s, size_t at) {
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[at + k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Whether s[at...] holds a low-surrogate escape (\uDC00–\uDFFF): 1 yes, 0 no, -1 when the text ends
// before that is known.
int lowSurrogateFollows(std::string_view s, size_t at) {
  auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t k = 0; k < 6; ++k) {
    if (at + k >= s.size()) return -1;
    char c = s[at + k];
    bool ok = k == 0   ? c == '\\'
              : k == 1 ? c == 'u'
              : k == 2 ? (c == 'd' || c == 'D')
              : k == 3 ? ((c >= 'c' && c <= 'f') || (c >= 'C' && c <= 'F'))
                       : isHex(c);
    if (!ok) return 0;
  }
  return 1;
}

// The parser refuses \u escapes of surrogates that have no partner, where we want U+FFFD. This finds
// them (their offsets go to `lone`) so that the caller can overwrite each with "\ufffd", which has the
// same length. Returns how much of `s` is settled; the rest is an escape that may continue in the next
// chunk, unless `final` says no more input follows.
size_t scanEscapes(std::string_view s, bool final, std::vector<size_t>& lone) {
  size_t i = 0;
  while (i < s.size()) {
    const void* p = std::memchr(s.data() + i, '\\', s.size() - i);
    if (!p) break;
    i = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    size_t rem = s.size() - i;
    if (rem < 2 || (s[i + 1] == 'u' && rem < 6)) {
      if (!final) return i;
      break;
    }
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int cp = hex4(s, i + 2);
    if (cp < 0xD800 || cp > 0xDFFF) {
      i += cp < 0 ? 2 : 6;
      continue;
    }
    if (cp <= 0xDBFF) {
      int low = lowSurrogateFollows(s, i + 6);
      if (low < 0 && !final) return i;
      if (low == 1) {
        i += 12;
        continue;
      }
    }
    lone.push_back(i);
    i += 6;
  }
  return s.size();
}

void patchEscapes(char* data, const std::vector<size_t>& lone) {
  for (size_t at : lone) std::memcpy(data + at, "\\ufffd", 6);
}

}  // namespace

Result<Value> parseText(std::string_view text, bool wholeText) {
  std::vector<size_t> lone;
  scanEscapes(text, true, lone);
  std::string patched;
  if (!lone.empty()) {
    patched.assign(text);
    patchEscapes(patched.data(), lone);
    text = patched;
  }
  try {
    Parser p(parseOptions());
    boost::system::error_code ec;
    size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return parseError(ec, n);
    if (wholeText) {
      for (size_t i = n; i < text.size(); ++i) {
        if (isJSONSpace(text[i])) continue;
        auto c = static_cast<unsigned char>(text[i]);
        return Error(c >= 0x20 && c < 0x7F
                         ? fmt::format("json: invalid character '{}' after top-level value", text[i])
                         : fmt::format("json: invalid byte 0x{:02x} after top-level value", c));
      }
    }
    return std::move(p.handler().root);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}


Result<Value> readFirst(const ReadFn& read, size_t limit) {
  // An escape cut by the end of a chunk is held back (at most 11 bytes) until the next chunk completes it.
  constexpr size_t kChunk = 4096;
  constexpr size_t kMaxHeld = 11;
  try {
    std::string buf(kChunk + kMaxHeld, '\0');
    size_t held = 0;   // bytes at the front of buf carried over from the last chunk
    size_t total = 0;  // bytes read so far
    size_t fed = 0;    // bytes given to the parser so far
    Parser p(parseOptions());
    std::vector<size_t> lone;
    for (;;) {
      size_t want = std::min(kChunk, limit - total);
      size_t n = 0;
      if (want > 0) {
        Result<size_t> r = read(buf.data() + held, want);
        if (!r) return r.error().Wrap("json: read");
        n = std::min(*r, want);
      }
      total += n;
      bool eof = want > 0 && n == 0;
      bool atLimit = total >= limit;
      size_t avail = held + n;
      lone.clear();
      size_t settled = scanEscapes(std::string_view(buf.data(), avail), eof || atLimit, lone);
      patchEscapes(buf.data(), lone);
      boost::system::error_code ec;
      size_t used = p.write_some(!eof, buf.data(), settled, ec);
      if (ec) return parseError(ec, fed + used);
      fed += used;
      if (p.done()) return std::move(p.handler().root);
      if (eof) return Error("json: unexpected end of JSON input");
      if (atLimit) return Error(fmt::format("json: value does not end within {} bytes", limit));
      std::memmove(buf.data(), buf.data() + settled, avail - settled);
      held = avail - settled;
    }
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

}  // namespace detail

Result<Value> Parse(std::string_view text) { return detail::parseText(text, true); }

}  // namespace tarvik::json
