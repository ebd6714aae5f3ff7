// libFuzzer entry point: table bytes through the layout check and LevelDB's table reader. Where the
// layout is readable, the block checksums are recomputed first, as a deliberate forger would, so that
// mutated blocks reach the layout check, the block decoder and Snappy instead of stopping at the checksum.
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

// The index block's handle from the footer, read loosely: enough to fix its checksum before the layout
// check, which verifies it.
void fixIndexChecksum(std::string& t) {
  if (t.size() < 48) return;
  size_t pos = t.size() - 48;
  uint64_t v[4] = {};
  for (uint64_t& x : v) {
    for (int shift = 0; shift < 64 && pos < t.size(); shift += 7) {
      auto c = static_cast<unsigned char>(t[pos++]);
      x |= uint64_t{c & 0x7Fu} << shift;
      if ((c & 0x80) == 0) break;
    }
  }
  uint64_t limit = t.size() - 48;
  if (v[2] > limit || v[3] > limit - v[2] || limit - v[2] - v[3] < 5) return;
  fixChecksum(t, {v[2], v[3], false, v[3]});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  fixIndexChecksum(bytes);
  if (auto layout = tarvik::ncm::CheckTableLayout(bytes)) {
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
