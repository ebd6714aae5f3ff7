// Test helpers for the play queue: the queue JSON as the client writes it (with the keys we ignore
// around the ones we read), a generated queue of realistic entries, and the queue file put into a
// LevelDB store as the client stores it: V8-serialized {fileName, value, offset} chunks. Header-only;
// used by the tests, the fuzz seed tool and the benchmark. Not thread-safe.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "ncm/queue.h"
#include "ncm/store_for_test.h"

namespace tarvik::ncm::fixture {

struct QueueEntry {
  int64_t id = 0;
  std::string name;
  std::vector<std::string> artists;
  std::string album;
  std::string picUrl;
  int64_t duration = 0;
  int64_t displayOrder = 0;
  int64_t randomOrder = 0;
};

inline std::string JsonString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// One "list" element: the fields we read, among the others a song object of the NetEase API carries.
inline std::string QueueEntryJSON(const QueueEntry& e) {
  std::string artists;
  for (size_t i = 0; i < e.artists.size(); ++i) {
    if (i > 0) artists += ',';
    artists +=
        fmt::format(R"({{"id":{},"name":{},"tns":[],"alias":[]}})", 12000 + i, JsonString(e.artists[i]));
  }
  return fmt::format(
      R"({{"displayOrder":{},"randomOrder":{},"from":{{"type":"playlist","id":"2829883282","fid":0}},)"
      R"("privilege":{{"id":{},"fee":8,"payed":0,"st":0,"pl":320000,"dl":0,"maxbr":999000,"toast":false}},)"
      R"("track":{{"id":{},"name":{},"alias":[],"duration":{},"mvid":0,"fee":8,"copyright":1,"no":3,)"
      R"("artists":[{}],"album":{{"id":{},"name":{},"picUrl":{},"pic_str":"109951163","pic":109951163}},)"
      R"("commentThreadId":"R_SO_4_{}","transNames":null}}}})",
      e.displayOrder, e.randomOrder, e.id, e.id, JsonString(e.name), e.duration, artists, e.id / 7,
      JsonString(e.album), JsonString(e.picUrl), e.id);
}

// The queue file's text: {"list":[...]} with a few more top-level keys.
inline std::string QueueJSON(const std::vector<QueueEntry>& entries) {
  std::string out = R"({"version":3,"list":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += QueueEntryJSON(entries[i]);
  }
  out += R"(],"current":0,"playMode":"order"})";
  return out;
}

// `n` entries stored in display order, shuffled by a random permutation of 0..n-1, with Chinese and
// Latin titles, one to three artists and picture addresses of the NetEase image host.
inline std::vector<QueueEntry> SampleQueue(size_t n, uint32_t seed = 1) {
  static const char* kTitles[] = {"晴天",   "七里香",   "Bohemian Rhapsody", "夜曲",     "Hotel California",
                                  "稻香",   "海阔天空", "Yesterday",         "光年之外", "Shape of You",
                                  "起风了", "平凡之路"};
  static const char* kArtists[] = {"周杰伦",       "Queen",      "Eagles",       "Beyond", "The Beatles",
                                   "G.E.M.邓紫棋", "Ed Sheeran", "买辣椒也用券", "朴树",   "方文山"};
  std::mt19937 rng(seed);
  std::vector<int64_t> shuffle(n);
  for (size_t i = 0; i < n; ++i) shuffle[i] = static_cast<int64_t>(i);
  std::shuffle(shuffle.begin(), shuffle.end(), rng);
  std::vector<QueueEntry> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    QueueEntry e;
    e.id = 186000 + static_cast<int64_t>(rng() % 2000000000);
    e.name = fmt::format("{} ({})", kTitles[rng() % std::size(kTitles)], i);
    for (size_t k = 0, m = 1 + rng() % 3; k < m; ++k)
      e.artists.push_back(kArtists[rng() % std::size(kArtists)]);
    e.album = fmt::format("{} 第{}张专辑", kArtists[rng() % std::size(kArtists)], 1 + rng() % 20);
    e.picUrl = fmt::format("https://p{}.music.126.net/{:022x}==/{}.jpg", 1 + rng() % 4, rng(),
                           109951163000000000 + rng());
    e.duration = 150000 + static_cast<int64_t>(rng() % 210000);
    e.displayOrder = static_cast<int64_t>(i);
    e.randomOrder = shuffle[i];
    out.push_back(std::move(e));
  }
  return out;
}

// Puts `text` into the store as the queue file: pieces of about `pieceBytes` (cut between code points),
// one record each, offsets counting bytes. Records get keys "queue0000", "queue0001"... in object store 5.
inline void PutQueueFile(StoreWriter& w, std::string_view text, size_t pieceBytes = 4096) {
  size_t at = 0;
  for (int n = 0; at < text.size(); ++n) {
    size_t end = std::min(text.size(), at + pieceBytes);
    while (end < text.size() && UTF8SeqLen(text, end) == 0) ++end;  // not inside a code point
    w.Put(IdbKey(1, 5, 1, fmt::format("queue{:04d}", n)),
          IdbValue(V8Chunk(kQueueFile, text.substr(at, end - at), static_cast<double>(at))));
    at = end;
  }
}

}  // namespace tarvik::ncm::fixture
