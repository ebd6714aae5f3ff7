// libFuzzer entry point: table bytes through the layout check and LevelDB's table reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ncm/leveldb_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t seen = 0;
  auto r = tarvik::ncm::ScanTableBytes(bytes, "fuzz.ldb", [&](std::string_view k, uint64_t, bool, std::string_view v) {
    if (!k.empty()) seen += static_cast<unsigned char>(k.back());
    if (!v.empty()) seen += static_cast<unsigned char>(v.front()) + static_cast<unsigned char>(v.back());
  });
  (void)r;
  return seen == SIZE_MAX ? 1 : 0;
}
