/*
 * Computes CRC-32C by one of two routes with equal results: the processor's crc32 instruction
 * where present, otherwise tables built at compile time. Both invert the incoming CRC, fold eight
 * bytes a step, take the last zero to seven singly and invert again. The inversions cancel between
 * calls, so data can be summed in pieces.
 */
#include "ncm/crc32c.h"

#include <array>
#include <cstring>

namespace tarvik::ncm {

namespace {

constexpr uint32_t kPolyReflected = 0x82F63B78u;  // 0x1EDC6F41 bit-reversed

// table[k][b]: the CRC of byte b followed by k zero bytes, so eight bytes can be folded in one step.
constexpr std::array<std::array<uint32_t, 256>, 8> makeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPolyReflected : c >> 1;
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    // One more zero byte shifts the state right by eight, and the byte that falls out is folded
    // back through table 0.
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr auto kTables = makeTables();

uint32_t load32LE(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

#if defined(__x86_64__)
// The SSE 4.2 crc32 instruction computes exactly this CRC, eight bytes a step.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(std::string_view data, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  uint64_t c = ~crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}

// Set at start-up; a call from an initializer that runs earlier sees false and takes the table
// route.
const bool kHaveSSE42 = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t Crc32cPortable(std::string_view data, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  uint32_t c = ~crc;
  while (n >= 8) {
    // The CRC is 32 bits wide, so it meets only the first four bytes. The first has seven bytes
    // after it, hence table 7.
    uint32_t lo = load32LE(p) ^ c;
    uint32_t hi = load32LE(p + 4);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

uint32_t Crc32c(std::string_view data, uint32_t crc) {
#if defined(__x86_64__)
  if (kHaveSSE42) return crc32cHardware(data, crc);
#endif
  return Crc32cPortable(data, crc);
}

}  // namespace tarvik::ncm
