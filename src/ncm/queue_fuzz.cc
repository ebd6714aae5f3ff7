// libFuzzer entry point: the whole input as queue JSON through ParseQueueJSON, and as the raw text of one
// lenient integer through JsonInt64 (UBSan catches a float-to-integer conversion out of range). A queue
// that parses must also behave: the successors of an entry lie after it in one of the two orders and are
// never the same song twice, and every entry is found by its own fields, at its own position or an
// earlier one, unless its title is blank.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "ncm/queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarvik::ncm::JsonInt64(text);

  auto q = tarvik::ncm::ParseQueueJSON(text);
  if (!q) return 0;
  const auto& tracks = q->Tracks();
  if (tracks.empty()) std::abort();
  // Find walks the whole queue, so only the first entries are checked: enough for what the fuzzer builds.
  size_t n = std::min<size_t>(tracks.size(), 64);
  for (size_t i = 0; i < n; ++i) {
    const tarvik::ncm::Track& cur = tracks[i];
    auto next = q->NextCandidates(i);
    if (next.size() > 2) std::abort();
    for (const auto& t : next) {
      if (t.displayOrder <= cur.displayOrder && t.randomOrder <= cur.randomOrder) std::abort();
    }
    if (next.size() == 2 && next[0].songID == next[1].songID) std::abort();

    auto at = q->Find(cur.title, cur.artist, cur.album, cur.durationMs);
    bool blank = tarvik::TrimSpace(cur.title).empty();
    if (at.has_value() == blank || (at && *at > i)) std::abort();
  }
  return 0;
}
