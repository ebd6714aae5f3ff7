// libFuzzer entry point: table bytes through the layout check and LevelDB's table reader. Where the
// layout is readable, the block checksums are recomputed first, as a deliberate forger would, so that
// mutated blocks reach the block decoder and Snappy instead of stopping at the checksum.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ncm/crc32c.h"
#include "ncm/leveldb_files.h"

namespace {

void fixChecksum(std::string& t, const tarvik::ncm::BlockHandle& h) {
  // The trailer after the block: the type byte, then the masked CRC of the block and that byte.
  uint32_t crc = tarvik::ncm::MaskCrc(tarvik::ncm::Crc32c(std::string_view(t).substr(h.offset, h.size + 1)));
  for (int i = 0; i < 4; ++i) t[h.offset + h.size + 1 + i] = static_cast<char>(crc >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto layout = tarvik::ncm::CheckTableLayout(bytes)) {
    fixChecksum(bytes, layout->index);
    for (const auto& h : layout->data) fixChecksum(bytes, h);
  }
  size_t seen = 0;
  auto r = tarvik::ncm::ScanTableBytes(bytes, "fuzz.ldb", [&](std::string_view k, uint64_t, bool, std::string_view v) {
    if (!k.empty()) seen += static_cast<unsigned char>(k.back());
    if (!v.empty()) seen += static_cast<unsigned char>(v.front()) + static_cast<unsigned char>(v.back());
  });
  (void)r;
  return seen == SIZE_MAX ? 1 : 0;
}
