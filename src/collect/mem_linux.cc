/*
 * Turns meminfo text into a MemInfo in two stages: the loop gathers raw counters by key, and the
 * record is computed after it, because its figures combine keys that may come in any order. Both
 * ReadMem overloads end in ParseMeminfo; the one taking roots makes a temporary KernelFile and
 * passes it to the other, which can reuse a kept descriptor.
 */
#include "collect/mem_linux.h"

#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tarvik::collect {

MemInfo ParseMeminfo(std::string_view text) {
  uint64_t total = 0, avail = 0, free = 0, cached = 0, buffers = 0, sreclaimable = 0, swapTotal = 0,
           swapFree = 0;
  std::array<std::string_view, 1> f;
  for (std::string_view line : EachLine(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // A key with nothing after its colon keeps its earlier value, whereas a value that is not a
    // number is stored as 0.
    if (SplitFields(line.substr(colon + 1), f) == 0) continue;
    uint64_t bytes = ParseUint(f[0]).value_or(0) * 1024;  // the file counts KiB whatever the unit says
    std::string_view key = line.substr(0, colon);
    if (key == "MemTotal") {
      total = bytes;
    } else if (key == "MemAvailable") {
      avail = bytes;
    } else if (key == "MemFree") {
      free = bytes;
    } else if (key == "Cached") {
      cached = bytes;
    } else if (key == "Buffers") {
      buffers = bytes;
    } else if (key == "SReclaimable") {
      sreclaimable = bytes;
    } else if (key == "SwapTotal") {
      swapTotal = bytes;
    } else if (key == "SwapFree") {
      swapFree = bytes;
    }
  }
  MemInfo m;
  m.total = total;
  m.cached = cached + buffers + sreclaimable;
  // Needs m.cached from the line above. A MemAvailable of 0 counts as missing: cached 215 KiB and
  // free 100 KiB then give 315 KiB.
  m.available = avail != 0 ? avail : m.cached + free;
  m.used = m.available < m.total ? m.total - m.available : 0;
  m.swapTotal = swapTotal;
  // SwapFree at or above SwapTotal means nothing in use, never an unsigned wrap to ~16 EiB.
  m.swapUsed = swapFree < swapTotal ? swapTotal - swapFree : 0;
  return m;
}

Result<MemInfo> ReadMem(const KernelRoots& roots) {
  KernelFile meminfo(roots.proc + "/meminfo");
  return ReadMem(meminfo);
}

Result<MemInfo> ReadMem(KernelFile& meminfo) {
  auto text = meminfo.ReadAll();
  if (!text) return text.error();
  return ParseMeminfo(*text);
}

}  // namespace tarvik::collect
