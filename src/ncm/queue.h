// The NetEase Cloud Music client's play queue: the JSON text that the client keeps as the IndexedDB file
// "webdata\file\lastTimePlayingList" (read through store.h), turned into a Queue of Track records with
// its two orders, the list as displayed and the shuffle order. A Queue finds the entry that matches the
// track a player reports and names the tracks that may play after it. Pure format code: a Queue is
// immutable once built and may be shared between threads; the functions keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvik::ncm {

// The IndexedDB file that holds the queue (two single backslashes as separators).
constexpr std::string_view kQueueFile = "webdata\\file\\lastTimePlayingList";

// One queue entry.
struct Track {
  int64_t songID = 0;
  std::string title;
  std::string artist;  // the non-empty artist names joined with "、"
  std::string album;
  std::string picURL;  // album picture address
  int64_t durationMs = 0;
  int64_t displayOrder = 0;  // position in the list as displayed
  int64_t randomOrder = 0;   // position in the shuffle order
};

class Queue {
 public:
  // A queue of `tracks` in stored order, with both orders built.
  explicit Queue(std::vector<Track> tracks);

  // The entries in stored order.
  const std::vector<Track>& Tracks() const { return tracks_; }

  // The 0 to 2 tracks that may play after entry `i`: the next one in list order first, then the next one
  // in shuffle order unless it is the same song. Neither order wraps around. Empty when `i` is outside
  // the queue.
  std::vector<Track> NextCandidates(size_t i) const;

  // The first entry, in stored order, whose folded title equals that of `title`, whose duration is within
  // 2000 ms of `lengthMs` (either way, bounds included), whose folded album equals that of `album` when
  // `album` folds to something, and which shares an artist name with `artist` when `artist` has any.
  // Folding lower-cases (simple Unicode mapping) and removes all white space; artist texts also count
  // each of their names cut at "、/,;&+·". Nothing for a title that folds to nothing.
  std::optional<size_t> Find(std::string_view title, std::string_view artist, std::string_view album,
                             int64_t lengthMs) const;

 private:
  // Fills byDisplay_ and byRandom_: the entry indexes stably sorted by the respective order.
  void index();

  std::vector<Track> tracks_;
  std::vector<size_t> byDisplay_;
  std::vector<size_t> byRandom_;
};

// The lenient integer of the queue JSON. `raw` is a value's JSON text as written; every '"' at either
// end is stripped, then empty text and "null" give 0, a decimal integer gives itself, and a
// floating-point number (any form ParseFloat of base/numbers.h reads) is cut toward zero. So 123, "123",
// 1.5e2 and "150.9" give 123, 123, 150 and 150. Anything else, and a number that is not finite or whose
// integer part lies outside the signed 64-bit range, is refused with
// "ncm: <stripped text quoted> 不是整数: <why the integer reading failed>".
Result<int64_t> JsonInt64(std::string_view raw);

// A queue field read with JsonInt64. Its value's raw text is rebuilt from the parsed value the way the
// client's JSON.stringify writes it (compact, strings with its escapes), which is the text in the file.
struct LenientInt64 {
  int64_t value = 0;
};
Result<void> JsonDecode(const json::Value& v, LenientInt64& out);

// The queue in the JSON `text`. Errors: "ncm: 队列 JSON 解析失败（<bytes> 字符）: <cause>" for text that
// does not decode, a field of the wrong type or a field JsonInt64 refuses; "ncm: 队列是空的" for a missing
// or empty "list".
Result<Queue> ParseQueueJSON(std::string_view text);

// Reads and parses the queue file of the client's store in `dir` (DefaultDir() when empty). Errors:
// "ncm: 找不到配置目录: <cause>", "ncm: 打不开数据目录: <cause>", "ncm: <dir> 不是目录", those of
// LoadFileBlob (the context's among them) and those of ParseQueueJSON. Reads the environment when `dir`
// is empty; never writes to the store.
Result<Queue> Load(const Context& ctx, const std::string& dir);

}  // namespace tarvik::ncm
