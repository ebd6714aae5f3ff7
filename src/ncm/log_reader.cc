#include "ncm/log_reader.h"

#include <algorithm>
#include <memory>
#include <cstring>
#include <utility>

#include "ncm/crc32c.h"

namespace tarvik::ncm {

LogReader::LogReader(ReadFn read) : read_(std::move(read)), block_(kLogBlockSize, '\0') {}

LogReader LogReader::OfBytes(std::string_view bytes) {
  auto pos = std::make_shared<size_t>(0);
  return LogReader([bytes, pos](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min(n, bytes.size() - *pos);
    std::memcpy(buf, bytes.data() + *pos, take);
    *pos += take;
    return take;
  });
}

LogReader::Chunk LogReader::readChunk(std::string_view& fragment, int& type) {
  for (;;) {
    if (rest_.size() < kLogHeaderSize) {
      // Fewer than 7 bytes left in a block are zero padding: the writer never splits a header.
      if (eof_) {
        rest_ = {};
        return Chunk::kEof;  // a header cut off by the end of the file is a write in progress
      }
      auto n = read_(block_.data(), kLogBlockSize);
      if (!n) {
        ioErr_ = n.error();
        eof_ = true;
        rest_ = {};
        return Chunk::kIOError;
      }
      rest_ = std::string_view(block_.data(), std::min(*n, kLogBlockSize));
      if (*n < kLogBlockSize) eof_ = true;
      continue;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(rest_.data());
    uint32_t masked = uint32_t{h[0]} | (uint32_t{h[1]} << 8) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 24);
    size_t length = size_t{h[4]} | (size_t{h[5]} << 8);
    type = h[6];
    if (kLogHeaderSize + length > rest_.size()) {
      size_t drop = rest_.size();
      rest_ = {};
      if (eof_) return Chunk::kEof;  // the last chunk is still being written
      // The length cannot be trusted, so nothing else in this block can be found.
      dropped_ += drop;
      return Chunk::kBad;
    }
    if (type == 0 && length == 0) {
      // Zeroed space that a writer reserved ahead: not data, and not damage either.
      rest_ = {};
      return Chunk::kBad;
    }
    // The CRC covers the type byte and the payload.
    if (UnmaskCrc(masked) != Crc32c(rest_.substr(6, 1 + length))) {
      // A flipped length bit could point anywhere, so the rest of the block is dropped too.
      dropped_ += rest_.size();
      rest_ = {};
      return Chunk::kBad;
    }
    fragment = rest_.substr(kLogHeaderSize, length);
    rest_.remove_prefix(kLogHeaderSize + length);
    switch (type) {
      case 1: return Chunk::kFull;
      case 2: return Chunk::kFirst;
      case 3: return Chunk::kMiddle;
      case 4: return Chunk::kLast;
      default:
        dropped_ += kLogHeaderSize + length;
        return Chunk::kBad;
    }
  }
}

Result<std::optional<std::string_view>> LogReader::Next() {
  bool inRecord = false;
  record_.clear();
  for (;;) {
    std::string_view fragment;
    int type = 0;
    switch (readChunk(fragment, type)) {
      case Chunk::kFull:
        if (inRecord) dropped_ += record_.size();  // a first piece whose end never came
        return std::optional<std::string_view>(fragment);
      case Chunk::kFirst:
        if (inRecord) dropped_ += record_.size();
        record_.assign(fragment);
        inRecord = true;
        break;
      case Chunk::kMiddle:
        if (inRecord) {
          record_.append(fragment);
        } else {
          dropped_ += fragment.size();  // its start was lost
        }
        break;
      case Chunk::kLast:
        if (inRecord) {
          record_.append(fragment);
          return std::optional<std::string_view>(record_);
        }
        dropped_ += fragment.size();
        break;
      case Chunk::kEof:
        return std::optional<std::string_view>();  // a record cut off at the end is still being written
      case Chunk::kBad:
        if (inRecord) dropped_ += record_.size();
        inRecord = false;
        record_.clear();
        break;
      case Chunk::kIOError:
        return *ioErr_;
    }
  }
}

}  // namespace tarvik::ncm
