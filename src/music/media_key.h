// What the cover cache, the lyrics cache and the prefetcher share: the play queue's hint about a track and
// the cache key of a track.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::music {

// What the NetEase play queue knows about a track: its song id (0 when absent) and album picture address.
struct NcmHint {
  int64_t songID = 0;
  std::string picURL;
};

// Lower-cased (simple Unicode mapping) with every run of white space removed: "Some  Artist" → "someartist".
std::string Norm(std::string_view s);

// The cache key of a track: the first 16 bytes of SHA-256 over Norm(title) NUL Norm(artist) NUL
// Norm(album) NUL whole seconds of the length, as 32 lowercase hex digits. Tracks that differ only in case,
// white space or sub-second length share a key.
std::string MediaKey(std::string_view title, std::string_view artist, std::string_view album, int64_t lengthMs);

}  // namespace tarvik::music
