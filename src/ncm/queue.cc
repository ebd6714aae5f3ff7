#include "ncm/queue.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <tuple>

#include "base/numbers.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "ncm/store.h"

namespace tarvik::ncm {

namespace {

// The parts of the queue JSON we read; other keys are ignored.
struct artistJSON {
  std::string name;
};
constexpr auto JsonFields(const artistJSON*) { return std::tuple{json::F("name", &artistJSON::name)}; }

struct albumJSON {
  std::string name;
  std::string picUrl;
};
constexpr auto JsonFields(const albumJSON*) {
  return std::tuple{json::F("name", &albumJSON::name), json::F("picUrl", &albumJSON::picUrl)};
}

struct trackJSON {
  LenientInt64 id;
  std::string name;
  LenientInt64 duration;
  std::vector<artistJSON> artists;
  albumJSON album;
};
constexpr auto JsonFields(const trackJSON*) {
  using json::F;
  return std::tuple{F("id", &trackJSON::id), F("name", &trackJSON::name), F("duration", &trackJSON::duration),
                    F("artists", &trackJSON::artists), F("album", &trackJSON::album)};
}

struct entryJSON {
  LenientInt64 displayOrder;
  LenientInt64 randomOrder;
  trackJSON track;
};
constexpr auto JsonFields(const entryJSON*) {
  using json::F;
  return std::tuple{F("displayOrder", &entryJSON::displayOrder), F("randomOrder", &entryJSON::randomOrder),
                    F("track", &entryJSON::track)};
}

struct queueJSON {
  std::vector<entryJSON> list;
};
constexpr auto JsonFields(const queueJSON*) { return std::tuple{json::F("list", &queueJSON::list)}; }

// Appends `s` as JSON.stringify writes a string: '"' and '\' escaped, \b \f \n \r \t, other controls as
// \u00XX, everything else as it is.
void appendStringified(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The compact JSON text of `v` as the client wrote it: numbers as written, containers without blanks.
// The parser limits nesting, which bounds the recursion.
void appendRaw(std::string& out, const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind) {
    case K::kNull:
      out += "null";
      break;
    case K::kBool:
      out += v.boolValue ? "true" : "false";
      break;
    case K::kInt:
    case K::kUint:
    case K::kDouble:
      out += v.text;
      break;
    case K::kString:
      appendStringified(out, v.text);
      break;
    case K::kArray:
    case K::kObject: {
      bool object = v.kind == K::kObject;
      out += object ? '{' : '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        if (object) {
          appendStringified(out, v.items[i].key);
          out += ':';
        }
        appendRaw(out, v.items[i]);
      }
      out += object ? '}' : ']';
      break;
    }
  }
}

// Why ParseInt refused `s`: its syntax, or the 64-bit range.
Error intReadError(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntaxOK = !digits.empty() && std::all_of(digits.begin(), digits.end(), IsASCIIDigit);
  return Error(fmt::format("parsing {}: {}", Quote(s), syntaxOK ? "value out of range" : "invalid syntax"));
}

// Lower-case (simple Unicode mapping) with every white-space run removed; the folding of the cover and
// lyrics caches' track key, repeated here because this folder cannot depend on theirs.
std::string norm(std::string_view s) {
  std::string lower = ToLowerUnicode(s);
  std::string out;
  out.reserve(lower.size());
  for (std::string_view f : Fields(lower)) out.append(f);
  return out;
}

bool isArtistSeparator(char32_t c) {
  return c == U'、' || c == U'/' || c == U',' || c == U';' || c == U'&' || c == U'+' || c == U'·';
}

// norm(s) and norm of every name of `s` cut at "、/,;&+·", without empty or repeated ones.
std::vector<std::string> artistTokens(std::string_view s) {
  std::vector<std::string> out;
  auto add = [&out](std::string t) {
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  add(norm(s));
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    if (isArtistSeparator(DecodeRune(s, i))) {
      add(norm(s.substr(start, at - start)));
      start = i;
    }
  }
  add(norm(s.substr(start)));
  return out;
}

// |a - b| <= limit without overflow: the unsigned difference of two's-complement values is the exact
// distance, which always fits in 64 unsigned bits.
bool within(int64_t a, int64_t b, uint64_t limit) {
  uint64_t d = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                      : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return d <= limit;
}

// The entry stored at the first position of `order` (sorted by `key`) whose key is strictly greater
// than `current`; nothing when every key is at most `current`. No wrap-around.
std::optional<size_t> nextAfter(const std::vector<Track>& tracks, const std::vector<size_t>& order,
                                int64_t Track::*key, int64_t current) {
  auto it = std::upper_bound(order.begin(), order.end(), current,
                             [&](int64_t cur, size_t idx) { return cur < tracks[idx].*key; });
  if (it == order.end()) return std::nullopt;
  return *it;
}

}  // namespace

Result<int64_t> JsonInt64(std::string_view raw) {
  std::string_view s = TrimChars(raw, "\"");
  if (s.empty() || s == "null") return int64_t{0};
  if (auto i = ParseInt(s)) return *i;
  if (auto f = ParseFloat(s)) {
    // Cut toward zero. NaN, the infinities and magnitudes of 2^63 and beyond have no int64 value (the
    // conversion would be undefined), so they are refused like any other text that is not an integer.
    double t = std::trunc(*f);
    if (t >= -0x1p63 && t < 0x1p63) return static_cast<int64_t>(t);
  }
  return intReadError(s).Wrap(fmt::format("ncm: {} 不是整数", Quote(s)));
}

Result<void> JsonDecode(const json::Value& v, LenientInt64& out) {
  Result<int64_t> n = int64_t{0};
  if (v.IsNumber()) {
    n = JsonInt64(v.text);
  } else {
    std::string raw;
    appendRaw(raw, v);
    n = JsonInt64(raw);
  }
  if (!n) return n.error();
  out.value = *n;
  return Ok();
}

Result<Queue> ParseQueueJSON(std::string_view text) {
  queueJSON q;
  if (auto r = json::Unmarshal(text, q); !r) {
    return r.error().Wrap(fmt::format("ncm: 队列 JSON 解析失败（{} 字符）", text.size()));
  }
  if (q.list.empty()) return Error("ncm: 队列是空的");
  std::vector<Track> tracks;
  tracks.reserve(q.list.size());
  for (entryJSON& e : q.list) {
    Track t;
    t.songID = e.track.id.value;
    t.title = std::move(e.track.name);
    for (const artistJSON& a : e.track.artists) {
      if (a.name.empty()) continue;
      if (!t.artist.empty()) t.artist += "、";
      t.artist += a.name;
    }
    t.album = std::move(e.track.album.name);
    t.picURL = std::move(e.track.album.picUrl);
    t.durationMs = e.track.duration.value;
    t.displayOrder = e.displayOrder.value;
    t.randomOrder = e.randomOrder.value;
    tracks.push_back(std::move(t));
  }
  return Queue(std::move(tracks));
}

Result<Queue> Load(const Context& ctx, const std::string& dir) {
  std::string d = dir;
  if (d.empty()) {
    auto def = DefaultDir();
    if (!def) return def.error().Wrap("ncm: 找不到配置目录");
    d = std::move(*def);
  }
  struct stat st {};
  if (stat(d.c_str(), &st) != 0) return ErrnoError("stat", d, errno).Wrap("ncm: 打不开数据目录");
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("ncm: {} 不是目录", d));
  auto text = LoadFileBlob(ctx, d, kQueueFile);
  if (!text) return text.error();
  return ParseQueueJSON(*text);
}

Queue::Queue(std::vector<Track> tracks) : tracks_(std::move(tracks)) { index(); }

void Queue::index() {
  auto sortedBy = [this](int64_t Track::*key) {
    std::vector<size_t> order(tracks_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return tracks_[a].*key < tracks_[b].*key; });
    return order;
  };
  byDisplay_ = sortedBy(&Track::displayOrder);
  byRandom_ = sortedBy(&Track::randomOrder);
}

std::vector<Track> Queue::NextCandidates(size_t i) const {
  std::vector<Track> out;
  if (i >= tracks_.size()) return out;
  const Track& cur = tracks_[i];
  if (auto d = nextAfter(tracks_, byDisplay_, &Track::displayOrder, cur.displayOrder)) {
    out.push_back(tracks_[*d]);
  }
  if (auto r = nextAfter(tracks_, byRandom_, &Track::randomOrder, cur.randomOrder)) {
    const Track& t = tracks_[*r];
    bool seen = std::any_of(out.begin(), out.end(), [&](const Track& o) { return o.songID == t.songID; });
    if (!seen) out.push_back(t);
  }
  return out;
}

std::optional<size_t> Queue::Find(std::string_view title, std::string_view artist, std::string_view album,
                                  int64_t lengthMs) const {
  std::string t = norm(title);
  if (t.empty()) return std::nullopt;
  std::string a = norm(album);
  std::vector<std::string> tokens = artistTokens(artist);
  for (size_t i = 0; i < tracks_.size(); ++i) {
    const Track& e = tracks_[i];
    if (!within(e.durationMs, lengthMs, 2000) || norm(e.title) != t) continue;
    if (!a.empty() && norm(e.album) != a) continue;
    if (!tokens.empty()) {
      std::vector<std::string> have = artistTokens(e.artist);
      bool shared = std::any_of(have.begin(), have.end(), [&](const std::string& h) {
        return std::find(tokens.begin(), tokens.end(), h) != tokens.end();
      });
      if (!shared) continue;
    }
    return i;
  }
  return std::nullopt;
}

}  // namespace tarvik::ncm
