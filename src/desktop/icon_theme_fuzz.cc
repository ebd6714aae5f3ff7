// Fuzz entry point for the "index.theme" parser and the directory order built from what it yields. The first
// two bytes pick a requested size (sizes come from clients, values in index files from anyone who can
// write an icon theme); the rest is the file. Checks: every used directory has a positive size, a range that
// holds min ≤ max, and the ordering is a permutation that puts application directories first and, among
// directories of one kind and theme, never lets a worse fit precede a better one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/icon_theme.h"

namespace {

using namespace tarvik::desktop;

// Where a directory stands for `s`: above (0) or below (1), then its distance, as the ordering rule ranks.
std::pair<int, uint64_t> rank(const IconDir& d, int64_t s) {
  int64_t eff = d.scalable ? std::clamp(s, d.minSize, d.maxSize) : d.size;
  if (eff >= s) return {0, static_cast<uint64_t>(eff) - static_cast<uint64_t>(s)};
  return {1, static_cast<uint64_t>(s) - static_cast<uint64_t>(eff)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Sizes as PNG accepts them, and a few outside, so the clamp meets every kind of range.
  int64_t want = static_cast<int64_t>((data[0] << 8) | data[1]) - 512;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  auto idx = ParseThemeIndexText(text);
  if (!idx) return 0;

  std::vector<IconDir> dirs;
  for (size_t i = 0; i < idx->subdirs.size(); i++) {
    const ThemeSubdir& sd = idx->subdirs[i];
    if (sd.size <= 0 || sd.minSize > sd.maxSize || sd.name.empty()) std::abort();
    IconDir d;
    d.path = sd.name;
    d.size = sd.size;
    d.minSize = sd.minSize;
    d.maxSize = sd.maxSize;
    d.scalable = sd.scalable;
    d.svgFirst = sd.scalable;
    d.appCtx = sd.appCtx;
    d.themeIdx = static_cast<int64_t>(i % 3);  // a few "themes"
    dirs.push_back(d);
  }
  for (const auto& name : idx->inherits) {
    if (name.empty()) std::abort();
  }

  auto order = OrderIconDirs(dirs, want);
  if (order.size() != dirs.size()) std::abort();
  std::vector<const IconDir*> seen(order);
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) std::abort();
  for (size_t i = 1; i < order.size(); i++) {
    const IconDir& a = *order[i - 1];
    const IconDir& b = *order[i];
    if (!a.appCtx && b.appCtx) std::abort();
    if (a.appCtx == b.appCtx && a.themeIdx > b.themeIdx) std::abort();
    if (a.appCtx == b.appCtx && a.themeIdx == b.themeIdx && rank(b, want) < rank(a, want)) std::abort();
  }
  return 0;
}
