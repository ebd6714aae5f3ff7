// The framing between the agent and its icon render helper ("tarvik-render"), which decodes and draws icons
// in a process of its own: the agent sends one job at a time over a Unix stream socket and waits for its
// reply. Both ends are built from the same tree and run on the same machine, so the fields travel in
// native byte order. Header-only, so the helper links nothing of the agent's.
#pragma once

#include <cstdint>

namespace tarvik::desktop::renderproto {

inline constexpr uint32_t kJobMagic = 0x314a5254;    // "TRJ1"
inline constexpr uint32_t kReplyMagic = 0x31525254;  // "TRR1"

enum class JobKind : uint32_t {
  kSVG = 1,     // payload: SVG text, already inflated and with "currentColor" resolved
  kRaster = 2,  // payload: PNG, JPEG or GIF bytes whose header the agent has checked
};

// Followed by `length` payload bytes.
struct JobHeader {
  uint32_t magic = kJobMagic;
  uint32_t kind = 0;
  uint32_t size = 0;  // edge of the square canvas in pixels
  uint32_t reserved = 0;
  uint64_t length = 0;
};

enum class ReplyStatus : uint32_t {
  kOK = 0,      // payload: the PNG
  kFailed = 1,  // payload: the error text
};

// Followed by `length` payload bytes.
struct ReplyHeader {
  uint32_t magic = kReplyMagic;
  uint32_t status = 0;
  uint64_t length = 0;
};

// Bounds both ends hold the other to: a job carries at most an inflated SVG or a raster file (4 MiB each)
// and a reply at most a 1024-pixel PNG or an error text.
inline constexpr uint64_t kMaxJobBytes = 8u << 20;
inline constexpr uint64_t kMaxReplyBytes = 32u << 20;
inline constexpr uint32_t kMaxSize = 1024;

}  // namespace tarvik::desktop::renderproto
