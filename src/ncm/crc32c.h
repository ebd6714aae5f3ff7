// CRC-32C (Castagnoli), as LevelDB stores it in its log and table block trailers, and LevelDB's masking of
// stored CRCs. Uses the SSE 4.2 instruction where the CPU has it, else tables (slicing by 8). Pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvik::ncm {

// The CRC-32C of `data` continued from `crc`, the CRC of the bytes before it (0 for none):
// Crc32c(b, Crc32c(a)) == Crc32c(a + b).
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);
// The same computed with tables only, whatever the CPU (for tests).
uint32_t Crc32cPortable(std::string_view data, uint32_t crc = 0);

// LevelDB stores CRCs masked, because a CRC of bytes that themselves hold CRCs is weak: rotate right by 15
// bits and add a constant.
constexpr uint32_t kCrcMaskDelta = 0xa282ead8u;
constexpr uint32_t MaskCrc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kCrcMaskDelta; }
constexpr uint32_t UnmaskCrc(uint32_t masked) {
  uint32_t rot = masked - kCrcMaskDelta;
  return (rot >> 17) | (rot << 15);
}

}  // namespace tarvik::ncm
