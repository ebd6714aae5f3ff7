#include "music/lyrics_text.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace tarvik::music {
namespace {

// The patterns are RE2 syntax in its default UTF-8 mode, so a bracket class matches one code point ("【" and
// "】" are single members); `\s` is ASCII white space only and `\d` an ASCII digit. Every text reaches them
// as valid UTF-8: RE2 never matches a class against a stray byte, while these rules read it as U+FFFD.
struct Patterns {
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  // One bracket group at the very end, with the white space around it. Openers and closers need not pair.
  RE2 trailingBracket{R"re(\s*[(\[{【][^)\]}】]*[)\]}】]\s*$)re", options()};
  // The same group anywhere.
  RE2 bracketGroup{R"re([(\[{【][^)\]}】]*[)\]}】])re", options()};
  // A whole line in 【】, the banner NetEase puts above a lyric ("【 本歌曲来自云上工作室 】").
  RE2 creditBanner{R"re(^【.*】$)re", options()};
  // An LRC time tag at the start: minutes, seconds, optional fraction after "." or ":".
  RE2 timeTag{R"re(^\[(\d{1,3}):(\d{1,2})(?:[.:](\d{1,3}))?\])re", options()};
};

// Compiled on first use (a thread-safe static); RE2 objects are immutable and shared by all threads.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::array<std::string_view, 13> kVersionMarkers = {
    "伴奏",  "instrumental", "karaoke",  "off vocal", "live",   "现场",  "remix",
    "cover", "翻唱",         "acoustic", "demo",      "钢琴版", "纯音乐"};

// Matched as substrings of the lower-cased label before the colon, so the stems also catch "producer",
// "arranged", "vocals" (and, accepted, "op" inside "stop").
constexpr std::array<std::string_view, 34> kCreditKeywords = {
    "词",    "曲",       "编曲",   "制作",  "混音",   "母带",   "和声",   "吉他",  "贝斯",
    "键盘",  "弦乐",     "录音",   "后期",  "监制",   "出品",   "发行",   "统筹",  "营销",
    "企划",  "设计",     "produc", "mix",   "master", "arrang", "compos", "lyric", "record",
    "vocal", "engineer", "design", "label", "artist", "op",     "sp"};

// The code points an artist field is cut at: "," "/" "、" "&" ";".
bool isArtistSeparator(char32_t c) { return c == ',' || c == '/' || c == 0x3001 || c == '&' || c == ';'; }

std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }

// The text of a valid UTF-8 view; an invalid one is repaired into `buf`.
std::string_view validUTF8(std::string_view s, std::string& buf) {
  if (ValidUTF8(s)) return s;
  buf = SanitizeUTF8(s);
  return buf;
}

// Value of 1 to 3 ASCII digits, as the time tag pattern captures them.
int64_t smallNumber(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Every non-overlapping match of the bracket group pattern in `s`, left to right. A match is never empty, so
// the walk always moves on.
template <class Fn>
void eachBracketGroup(std::string_view s, Fn fn) {
  const RE2& re = patterns().bracketGroup;
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    fn(view(m));
    pos = static_cast<size_t>(m.data() - s.data()) + m.size();
  }
}

// The text between the first and the last code point of a bracket group.
std::string_view insideBrackets(std::string_view group) {
  size_t open = UTF8SeqLen(group, 0);
  size_t closeSize = 1;
  bool valid = true;
  DecodeLastRune(group, closeSize, valid);
  if (open == 0 || open + closeSize > group.size()) return {};
  return group.substr(open, group.size() - open - closeSize);
}

void appendTag(std::string& out, int64_t timeMs) {
  if (timeMs >= 0 && timeMs < 100 * 60000) {
    // The common case, written without the formatter: "[mm:ss.xx]".
    int64_t min = timeMs / 60000, sec = timeMs / 1000 % 60, cs = timeMs / 10 % 100;
    char buf[10] = {'[', static_cast<char>('0' + min / 10), static_cast<char>('0' + min % 10),
                    ':', static_cast<char>('0' + sec / 10), static_cast<char>('0' + sec % 10),
                    '.', static_cast<char>('0' + cs / 10),  static_cast<char>('0' + cs % 10),
                    ']'};
    out.append(buf, sizeof buf);
    return;
  }
  // 100 minutes and more print with all their digits; the fields of a negative time keep their sign, as
  // truncating division gives it.
  fmt::format_to(std::back_inserter(out), "[{:02}:{:02}.{:02}]", timeMs / 60000, timeMs / 1000 % 60,
                 timeMs / 10 % 100);
}

}  // namespace

namespace detail {

std::string toHalfWidth(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += ToLowerASCII(static_cast<char>(b));
      i++;
      continue;
    }
    bool valid = true;
    char32_t c = DecodeRune(s, i, &valid);
    if (!valid) {
      c = kReplacementRune;
    } else if (c >= 0xFF01 && c <= 0xFF5E) {
      c -= 0xFEE0;
    } else if (c == 0x3000) {
      c = 0x20;
    }
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

std::string squashName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (IsASCIIDigit(static_cast<char>(b)) || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) out += s[i];
      i++;
      continue;
    }
    size_t start = i;
    bool valid = true;
    char32_t c = DecodeRune(s, i, &valid);
    if (!valid) continue;  // U+FFFD is a symbol
    utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if ((cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || cat == UTF8PROC_CATEGORY_ND) {
      out.append(s, start, i - start);
    }
  }
  return out;
}

std::string normalizeName(std::string_view s) {
  std::string half = toHalfWidth(s);
  std::string_view t = TrimSpace(half);
  // Each pass takes the last bracket group off the end and trims again, so "song (live) [demo]" loses both
  // groups. The pattern is anchored at the end, so it has at most one match and removing it leaves a
  // prefix: the loop shrinks a view instead of rebuilding the text, and RE2 scans end-anchored patterns
  // backwards from the end, so a title made of many groups costs linear time, not quadratic.
  const RE2& re = patterns().trailingBracket;
  re2::StringPiece m;
  while (re.Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) {
    t = TrimSpace(t.substr(0, static_cast<size_t>(m.data() - t.data())));
  }
  std::string key = squashName(t);
  if (!key.empty()) return key;
  // Nothing but bracket groups, or no letter or digit outside them: the letters and digits of all of it.
  return squashName(half);
}

NameSet versionMarkers(std::string_view s) {
  std::string half = toHalfWidth(s);
  NameSet out;
  eachBracketGroup(half, [&](std::string_view group) {
    for (std::string_view word : kVersionMarkers) {
      if (group.find(word) != std::string_view::npos) out.emplace(word);
    }
  });
  return out;
}

NameSet artistAliases(std::string_view s) {
  std::string half = toHalfWidth(s);
  NameSet out{normalizeName(s), squashName(half)};
  eachBracketGroup(half, [&](std::string_view group) { out.insert(squashName(insideBrackets(group))); });
  out.erase(std::string());
  return out;
}

NameSet splitLyricArtists(std::string_view s) {
  std::string buf;
  s = validUTF8(s, buf);
  NameSet out = artistAliases(s);
  size_t start = 0;
  for (size_t i = 0; i <= s.size();) {
    size_t at = i;
    bool cut = i == s.size();
    if (!cut) cut = isArtistSeparator(DecodeRune(s, i));
    if (!cut) continue;
    if (at > start) out.merge(artistAliases(s.substr(start, at - start)));
    if (at == s.size()) break;
    start = i;
  }
  return out;
}

bool sameSet(const NameSet& a, const NameSet& b) {
  if (a.size() != b.size()) return false;
  return std::ranges::all_of(a, [&](const std::string& x) { return b.contains(x); });
}

int64_t fracToMs(std::string_view digits) {
  if (digits.empty() || !std::ranges::all_of(digits, IsASCIIDigit)) return 0;
  if (digits.size() > 3) digits = digits.substr(0, 3);
  int64_t n = smallNumber(digits);
  if (digits.size() == 1) return n * 100;
  if (digits.size() == 2) return n * 10;
  return n;
}

bool isCredit(std::string_view text) {
  std::string buf;
  text = validUTF8(text, buf);
  if (TrimSpace(text).empty()) return true;
  if (RE2::PartialMatch(text, patterns().creditBanner)) return true;
  // Find the first colon among the first 25 code points: a label of 1 to 24 code points before it.
  size_t index = 0;
  for (size_t i = 0; i < text.size() && index <= 24;) {
    size_t at = i;
    char32_t c = DecodeRune(text, i);
    if (c == ':' || c == 0xFF1A) {
      if (index == 0) return false;
      std::string label = ToLowerUnicode(text.substr(0, at));
      return std::ranges::any_of(kCreditKeywords,
                                 [&](std::string_view k) { return label.find(k) != std::string::npos; });
    }
    index++;
  }
  return false;
}

}  // namespace detail

std::vector<LyricLine> ParseLRC(std::string_view text) {
  std::string buf;
  text = validUTF8(text, buf);
  const RE2& tag = patterns().timeTag;
  std::vector<LyricLine> lines;
  std::vector<int64_t> times;
  size_t textBytes = 0;
  bool full = false;
  for (size_t pos = 0; pos <= text.size() && !full;) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = TrimSpace(text.substr(pos, end - pos));  // also drops a CR before the LF
    pos = end + 1;
    if (piece.empty()) continue;
    // Tags must follow one another directly: in "[00:01.00] [00:05.00]x" the blank ends the run.
    times.clear();
    re2::StringPiece g[4];
    // Every tag opens with "[": testing that byte first spares RE2 the common miss after the last tag.
    while (!piece.empty() && piece.front() == '[' &&
           tag.Match(piece, 0, piece.size(), RE2::ANCHOR_START, g, 4)) {
      times.push_back(smallNumber(view(g[1])) * 60000 + smallNumber(view(g[2])) * 1000 +
                      detail::fracToMs(view(g[3])));
      piece.remove_prefix(g[0].size());
    }
    if (times.empty()) continue;
    std::string_view rest = TrimSpace(piece);
    for (int64_t t : times) {
      // Each tag repeats the text: bound the total so that a line of many tags before a long text cannot
      // expand a reply of a few megabytes into gigabytes.
      if (kMaxLRCTextBytes - textBytes < rest.size()) {
        full = true;
        break;
      }
      textBytes += rest.size();
      lines.push_back(LyricLine{t, std::string(rest)});
    }
  }
  std::ranges::stable_sort(lines, {}, &LyricLine::timeMs);
  return lines;
}

std::string RenderLRC(const std::vector<LyricLine>& lines) {
  size_t size = 0;
  for (const LyricLine& l : lines) size += l.text.size() + 11;
  std::string out;
  out.reserve(size);
  for (const LyricLine& l : lines) {
    if (&l != &lines.front()) out += '\n';
    appendTag(out, l.timeMs);
    out += l.text;
  }
  return out;
}

std::vector<LyricLine> DropCredits(std::vector<LyricLine> lines) {
  auto first = std::ranges::find_if_not(lines, [](const LyricLine& l) { return detail::isCredit(l.text); });
  lines.erase(lines.begin(), first);
  return lines;
}

bool LyricsMatches(std::string_view title, std::string_view artist, std::string_view /*album*/,
                   int64_t lengthMs, const LyricCandidate& song) {
  using namespace detail;
  if (lengthMs <= 0 || song.durationMs <= 0) return false;
  // Both are positive, so the difference cannot overflow.
  int64_t diff = lengthMs - song.durationMs;
  if (diff > 5000 || diff < -5000) return false;
  // A live, remix, cover or instrumental version only matches the same kind of version.
  if (!sameSet(versionMarkers(song.name), versionMarkers(title))) return false;
  if (normalizeName(song.name) != normalizeName(title)) return false;
  NameSet wanted = splitLyricArtists(artist);
  for (const std::string& name : song.artists) {
    for (const std::string& alias : artistAliases(name)) {
      if (wanted.contains(alias)) return true;
    }
  }
  return false;
}

}  // namespace tarvik::music
