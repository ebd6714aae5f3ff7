// libFuzzer entry point: log bytes through the log reader and the write-batch walk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ncm/leveldb_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t seen = 0;
  tarvik::ncm::ScanJournalBytes(bytes, [&](std::string_view k, uint64_t, bool, std::string_view v) {
    // Touch both ends of every view so that a view past the input shows up.
    if (!k.empty()) seen += static_cast<unsigned char>(k.front()) + static_cast<unsigned char>(k.back());
    if (!v.empty()) seen += static_cast<unsigned char>(v.front()) + static_cast<unsigned char>(v.back());
  });
  return seen == SIZE_MAX ? 1 : 0;
}
