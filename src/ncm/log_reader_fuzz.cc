// libFuzzer entry point: log bytes through the log reader and the write-batch walk. Inputs whose last
// byte is odd have every chunk checksum recomputed first, as a forger would, so that mutated headers,
// fragment sequences and batches get past the checksum to the code behind it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ncm/crc32c.h"
#include "ncm/leveldb_files.h"
#include "ncm/log_reader.h"

namespace {

void fixChecksums(std::string& log) {
  using tarvik::ncm::kLogBlockSize;
  using tarvik::ncm::kLogHeaderSize;
  for (size_t block = 0; block < log.size(); block += kLogBlockSize) {
    size_t end = std::min(log.size(), block + kLogBlockSize);
    size_t pos = block;
    while (end - pos >= kLogHeaderSize) {
      size_t len = static_cast<unsigned char>(log[pos + 4]) | (static_cast<unsigned char>(log[pos + 5]) << 8);
      if (kLogHeaderSize + len > end - pos) break;
      uint32_t crc = tarvik::ncm::MaskCrc(tarvik::ncm::Crc32c(std::string_view(log).substr(pos + 6, 1 + len)));
      for (int i = 0; i < 4; ++i) log[pos + i] = static_cast<char>(crc >> (8 * i));
      pos += kLogHeaderSize + len;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[size - 1] & 1) != 0) fixChecksums(bytes);
  size_t seen = 0;
  tarvik::ncm::ScanJournalBytes(bytes, [&](std::string_view k, uint64_t, bool, std::string_view v) {
    // Touch both ends of every view so that a view past the input shows up.
    if (!k.empty()) seen += static_cast<unsigned char>(k.front()) + static_cast<unsigned char>(k.back());
    if (!v.empty()) seen += static_cast<unsigned char>(v.front()) + static_cast<unsigned char>(v.back());
  });
  return seen == SIZE_MAX ? 1 : 0;
}
