// Fuzz entry point for the lyrics text rules, fed with LRC texts as the lyric services send them. ParseLRC
// must give sorted, trimmed, valid UTF-8 lines; rendering and parsing again must give the same lines with
// times cut to hundredths (for lines whose time still fits a tag and whose text does not itself open with
// a bracket, which the second reading would take for a tag); DropCredits must leave a suffix. The same
// bytes also go through the name rules as title, artist and candidate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "base/utf8.h"
#include "music/lyrics_text.h"

namespace {

using namespace tarvik;
using namespace tarvik::music;

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  abort();
}

// The largest time a tag can carry: 999 minutes, 99 seconds, 999 ms.
constexpr int64_t kMaxTagMs = 999 * 60000 + 99 * 1000 + 999;
// Rendered times from 1000 minutes on have four minute digits, which no tag reads back.
constexpr int64_t kRenderableMs = 1000 * 60000;

void checkLRC(std::string_view text) {
  std::vector<LyricLine> lines = ParseLRC(text);
  bool roundTrips = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    const LyricLine& l = lines[i];
    check(l.timeMs >= 0 && l.timeMs <= kMaxTagMs, "time outside the range of a tag");
    check(i == 0 || lines[i - 1].timeMs <= l.timeMs, "lines not sorted by time");
    check(ValidUTF8(l.text), "text is not valid UTF-8", l.text);
    check(TrimSpace(l.text) == l.text, "text not trimmed", l.text);
    check(l.text.find('\n') == std::string::npos, "text holds a line feed", l.text);
    if (l.timeMs >= kRenderableMs || (!l.text.empty() && l.text.front() == '[')) roundTrips = false;
  }

  std::string rendered = RenderLRC(lines);
  if (roundTrips) {
    std::vector<LyricLine> again = ParseLRC(rendered);
    check(again.size() == lines.size(), "render then parse changed the number of lines", rendered);
    for (size_t i = 0; i < lines.size(); ++i) {
      check(again[i].timeMs == lines[i].timeMs / 10 * 10, "render then parse changed a time", rendered);
      check(again[i].text == lines[i].text, "render then parse changed a text", rendered);
    }
    check(RenderLRC(again) == rendered, "rendering is not stable", rendered);
  }

  std::vector<LyricLine> kept = DropCredits(lines);
  check(kept.size() <= lines.size() && std::equal(kept.begin(), kept.end(), lines.end() - kept.size()),
        "DropCredits did not keep a suffix");
  check(kept.empty() || !detail::isCredit(kept.front().text), "DropCredits kept a leading credit line");
}

void checkNames(std::string_view text) {
  std::string key = detail::normalizeName(text);
  check(ValidUTF8(key) && detail::squashName(key) == key, "normalizeName left more than letters and digits",
        key);
  // A track always matches itself, unless its artist has no letter or digit at all.
  LyricCandidate self{1, std::string(text), 200000, {std::string(text)}};
  bool hasAlias = !detail::squashName(detail::toHalfWidth(text)).empty();
  check(LyricsMatches(text, text, "", 200000, self) == hasAlias, "a track does not match itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkLRC(text);
  // The name rules see titles and artist fields, which are short.
  if (size <= 512) checkNames(text);
  return 0;
}
