// A reader of LevelDB's write-ahead log (the ".log" files): 32 KiB blocks of chunks, each with a 7-byte
// header (masked CRC-32C, length, type), joined into whole records. It is lenient the way LevelDB's own
// recovery is when not in paranoid mode: a damaged chunk (bad checksum, impossible length, unknown type,
// orphaned middle or last piece) is skipped with the rest of its damage and reading goes on; a chunk cut
// off at the end of the file (the writer is still writing) is the end. One reader per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvik::ncm {

constexpr size_t kLogBlockSize = 32768;
constexpr size_t kLogHeaderSize = 7;

class LogReader {
 public:
  // Fills `buf` with up to `n` bytes from the current position of the source and gives how many it gave;
  // fewer than `n` only at the end of the source.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

  explicit LogReader(ReadFn read);
  // A reader over bytes already in memory; `bytes` must outlive the reader.
  static LogReader OfBytes(std::string_view bytes);

  // The next whole record, valid until the next call; nullopt at the end of the log; an error when the
  // source failed to read (what was returned before stays valid data).
  Result<std::optional<std::string_view>> Next();

  // Bytes of damaged or orphaned chunks skipped so far (for tests and diagnostics).
  uint64_t DroppedBytes() const { return dropped_; }

 private:
  enum class Chunk { kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4, kEof, kBad, kIOError };
  Chunk readChunk(std::string_view& fragment, int& type);

  ReadFn read_;
  std::string block_;       // the current block
  std::string_view rest_;   // unread part of block_
  bool eof_ = false;        // the source has no more blocks
  std::optional<Error> ioErr_;
  std::string record_;      // a record being put together from pieces
  uint64_t dropped_ = 0;
};

}  // namespace tarvik::ncm
