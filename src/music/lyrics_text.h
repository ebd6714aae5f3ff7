// The text rules of the lyrics feature: reading and writing LRC (time-stamped lyrics), dropping the credit
// lines a lyric opens with, and deciding whether a song found at NetEase Cloud Music is the track that is
// playing (title, version and artist rules). Every function is pure, keeps no state and is safe to call
// from any thread; the regular expressions behind them are compiled once and shared read-only. Input is
// read as UTF-8, a byte that is not valid UTF-8 counting as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::music {

// One timed line of a lyric: milliseconds from the start of the track and the trimmed text (may be empty).
struct LyricLine {
  int64_t timeMs = 0;
  std::string text;
  bool operator==(const LyricLine&) const = default;
};

// A song offered by a NetEase search, as far as matching needs it.
struct LyricCandidate {
  int64_t id = 0;
  std::string name;
  int64_t durationMs = 0;
  std::vector<std::string> artists;  // the artists' names
};

// The most text, in bytes summed over all lines, that ParseLRC produces. A line with many time tags is
// repeated once per tag, so a few megabytes of tags in front of a long text would otherwise expand to
// gigabytes; real lyrics stay far below this.
inline constexpr size_t kMaxLRCTextBytes = 16 << 20;

// The timed lines of an LRC text, sorted by time (stable: equal times keep their order of appearance).
// Each line of the text (split at LF, trimmed) that starts with one or more directly adjacent time tags
// "[m:ss]", "[m:ss.f]", "[m:ss.ff]", "[m:ss.fff]" (minutes 1 to 3 digits, seconds 1 or 2 digits taken as
// they are, the fraction also after ":") gives one line per tag with the trimmed rest as text. Metadata
// tags such as "[ar:...]" or "[offset:...]" and untimed text are skipped; no offset is applied. Reading
// stops before the first line that would take the text of all lines past kMaxLRCTextBytes.
std::vector<LyricLine> ParseLRC(std::string_view text);

// LRC text of `lines` in their order: "[mm:ss.xx]text" per line (minutes with at least two digits, time
// truncated to hundredths), joined by "\n" with none after the last; empty for no lines. ParseLRC then
// RenderLRC normalises any LRC text.
std::string RenderLRC(const std::vector<LyricLine>& lines);

// `lines` from the first line that is not a credit line on (credit lines: see detail::isCredit); empty when
// every line is one. Only the leading run is dropped.
std::vector<LyricLine> DropCredits(std::vector<LyricLine> lines);

// True when `song` is the wanted track: both lengths above 0 and at most 5000 ms apart; the same version
// markers in brackets ("live", "remix", "伴奏", ...); the same title by detail::normalizeName; and at least
// one alias key shared between the candidate's artists and the wanted artist field (which may name several
// artists, split at "," "/" "、" "&" ";"). A candidate without artists never matches. `album` takes no
// part.
bool LyricsMatches(std::string_view title, std::string_view artist, std::string_view album, int64_t lengthMs,
                   const LyricCandidate& song);

// The rules the public functions are built from, declared here so they can be tested on their own.
namespace detail {

using NameSet = std::set<std::string>;

// Full-width forms U+FF01–U+FF5E to ASCII, U+3000 to a blank, then simple Unicode lower-case.
std::string toHalfWidth(std::string_view s);
// Only the code points of category L (letters) and Nd (decimal digits); case unchanged.
std::string squashName(std::string_view s);
// The comparison key of a title or name: half-width and lower-cased, trailing bracket groups removed one
// after another ("Song (Live) [Demo]" → "song"), then only letters and digits. When nothing is left, the
// letters and digits of the whole text, bracket contents included ("[Intro]" → "intro").
std::string normalizeName(std::string_view s);
// The version marker words ("伴奏", "instrumental", "karaoke", "off vocal", "live", "现场", "remix",
// "cover", "翻唱", "acoustic", "demo", "钢琴版", "纯音乐") found inside any bracket group of the half-width
// text; words outside brackets do not count.
NameSet versionMarkers(std::string_view s);
// The alias keys of one artist name: its normalizeName, its letters and digits, and the letters and digits
// inside each bracket group ("歌手 (Singer)" also gives "singer"); never the empty key.
NameSet artistAliases(std::string_view s);
// The union of artistAliases over the fields of `s` cut at "," "/" "、" "&" ";" and over `s` as a whole.
NameSet splitLyricArtists(std::string_view s);
bool sameSet(const NameSet& a, const NameSet& b);
// Milliseconds of the fraction digits of a time tag: one digit tenths, two hundredths, three milliseconds
// (longer text is cut to milliseconds); 0 for empty text or text that is not all ASCII digits.
int64_t fracToMs(std::string_view digits);
// True for a credit line: blank after trimming; a whole "【...】" banner; or a text whose first colon
// (":" or "：") has 1 to 24 code points before it, which, lower-cased, contain a credit keyword such as
// "词", "曲", "编曲", "mix", "produc", "compos", "lyric" ("作词 : 某人", "Mixed by: X").
bool isCredit(std::string_view text);

}  // namespace detail
}  // namespace tarvik::music
