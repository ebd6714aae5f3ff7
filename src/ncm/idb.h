// Chromium IndexedDB records as the NetEase Cloud Music client's store holds them: the key prefix that
// names database, object store and index; the value envelope (a version varint, then a serialized value
// that may be wrapped: compressed with Snappy or moved to a blob file); and the "file chunk" objects in
// which the client keeps pieces of a file's text. Pure functions over bytes, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvik::ncm {

// Snappy output is refused beyond this size; a play queue is a few hundred KiB.
constexpr size_t kMaxSnappyOutput = 64u << 20;
// No valid Snappy block expands by more than this factor (a 3-byte copy element yields at most 64 bytes),
// so a larger declared length is a lie told before any byte is written.
constexpr size_t kMaxSnappyRatio = 22;

// Expands one Snappy block into `out`, replacing its contents; `out`'s capacity is kept, so a buffer
// reused across calls is allocated only for the largest output seen. The declared length is checked
// against the limits above before anything is allocated. Errors (kind kCorrupt) describe the fault;
// callers wrap them with their own context.
Result<void> SnappyUncompress(std::string_view in, std::string& out);

struct KeyPrefix {
  uint64_t databaseID = 0;
  uint64_t objectStoreID = 0;
  uint64_t indexID = 0;
  size_t length = 0;  // bytes of the key taken by the prefix
};
// The prefix at the start of an IndexedDB user key: one byte of three id lengths, then the three ids,
// little-endian. nullopt when the key is shorter than 4 bytes or than the prefix it declares.
std::optional<KeyPrefix> ParseKeyPrefix(std::string_view key);
// Object-store data records carry this index id.
constexpr uint64_t kObjectStoreDataIndex = 1;

// The serialized value inside a record value `raw`: a view into `raw`, or into `scratch` when it had to
// be decompressed (then valid until `scratch` changes). Errors: "ncm: IDB 值只有版本号",
// "ncm: IDB 值开头不是 0xff（是 0x..）", "ncm: 这条记录的值被挪进了外部 blob 文件，读不了",
// "ncm: 未知的 SSV 信封子标签 0x..", "ncm: snappy 解压失败: <cause>".
Result<std::string_view> UnwrapIDBValue(std::string_view raw, std::string& scratch);

struct FileChunk {
  std::string fileName;
  int64_t offset = 0;
  std::string text;
};
// One piece of a stored file: a record value whose serialized value is an object with the string
// "fileName", the string "value" (the text) and the number "offset" (cut toward zero). nullopt for a value
// of any other shape, including an offset that is not finite or outside the 64-bit range; an error when
// the value cannot be unwrapped or read (the texts of UnwrapIDBValue and V8Parse).
Result<std::optional<FileChunk>> ParseFileChunk(std::string_view raw);

}  // namespace tarvik::ncm
