// Application icons as square PNGs for the phone: an icon name (as the shell-extension bridge reports it) or
// an absolute file path, and a size, become the PNG of the first candidate file that renders. Candidates come
// from the theme lookup of desktop/icon_theme.h; drawing runs in the render helper (desktop/icon_renderer.h),
// except for a PNG that already has the requested size, which is passed through as it is.
//
// Results are kept in three places: a memory cache bounded by its total bytes (least recently used out), a
// set of names known to have no icon (cleared whole when it grows past its bound), and a disk cache of one
// file per name and size in the "iconcache" directory, which survives restarts and is pruned to its newest
// entries. A failed render is never remembered.
//
// Thread-safety: every method may be called from many threads at once. `mu_` (reader/writer) guards the
// memory cache and the miss set; it is taken shared to look and exclusively only to insert, never while a
// file is read or an icon drawn. `dirsOnce_` builds the directory list once; `sizeMu_` guards the orderings
// per size, including the sorting of a new one. No method holds two of these locks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "desktop/icon_renderer.h"
#include "desktop/icon_theme.h"

namespace tarvik::desktop {

// Sizes PNG accepts, and at most how many candidate files one request renders.
inline constexpr int64_t kMaxIconSize = 1024;
inline constexpr size_t kMaxCandidates = 4;

// The distinguished not-found error ("desktop: 图标未找到", kind kIconNotFound).
Error ErrIconNotFound();

// The cache key of a trimmed icon name and a size: the first 12 bytes of SHA-256 of the name in lower-case
// hex, "-", the size, ".png" ("abc", 64 → "ba7816bf8f01cfea414140de-64.png").
std::string CacheKey(std::string_view trimmedName, int64_t size);

// The ordered candidate files of one lookup. Belongs to one caller; the directory list it walks is shared
// and immutable.
class CandidateIter {
 public:
  // The next file, or nullopt at the end. From each directory at most one file: <dir>/<base>.png or .svg,
  // the ".svg" first in scalable directories.
  std::optional<std::string> Next();

 private:
  friend class IconCache;
  std::shared_ptr<const std::vector<const IconDir*>> dirs_;
  std::string base_;
  size_t i_ = 0;
  std::string one_;  // a file found ahead, handed out first
};

struct IconCacheOptions {
  std::string cacheDir;  // the disk cache; empty disables it
  RenderPoolOptions render;
  size_t memBytes = 32u << 20;   // the memory cache's bound on PNG bytes
  size_t missNames = 4096;       // the miss set is cleared when it would grow past this
  size_t diskEntries = 2048;     // the disk cache is pruned to this many newest files
};

class IconCache {
 public:
  explicit IconCache(IconCacheOptions opts);
  IconCache(const IconCache&) = delete;
  IconCache& operator=(const IconCache&) = delete;

  // The PNG of icon `name` (trimmed first) at `size` × `size`. Errors: ErrIconNotFound bare for an empty name
  // or a remembered miss, "desktop: 图标未找到: <name>" (same kind) when nothing matches,
  // "desktop: 图标尺寸 <size> 不合法（应在 1..1024）", and "desktop: 渲染图标 "<name>" (<path>): <cause>" when no
  // candidate rendered.
  Result<std::string> PNG(std::string_view name, int64_t size) EXCLUDES(mu_, sizeMu_);

  // The candidate files for `name` at `size`: an absolute path alone when it is a regular file; else the
  // name, its ".png", ".svg", ".xpm" or ".svgz" extension (any case) cut off, searched through
  // DirsFor(size). Errors: ErrIconNotFound for an empty name, "desktop: 图标未找到: <name>" when nothing
  // matches or the name is not searchable (relative with "/").
  Result<CandidateIter> Candidates(std::string_view name, int64_t size) EXCLUDES(sizeMu_);

  // Every candidate directory ordered for `size` (computed on first use per size, then shared).
  std::shared_ptr<const std::vector<const IconDir*>> DirsFor(int64_t size) EXCLUDES(sizeMu_);
  // Every candidate directory in build order, built on the first call of any lookup.
  const std::vector<IconDir>& AllDirs();

  // Draws one file at `size` with no cache involved: read (capped, without blocking), then SVG (inflated,
  // "currentColor" resolved) or raster (header checked, refused over 4096 pixels on a side, a PNG of exactly
  // the size passed through) to the render helper.
  Result<std::string> RenderPNG(const std::string& path, int size);

  // The render helpers, for tests and measurements.
  RenderPool& Renderer() { return render_; }

 private:
  struct MemEntry {
    std::string png;
    std::atomic<uint64_t> lastUse{0};  // a tick of useClock_; touched under the shared lock
  };

  std::optional<std::string> readDisk(const std::string& key) const;
  void writeDisk(const std::string& key, std::string_view png);
  void remember(const std::string& key, std::string png) EXCLUDES(mu_);

  const IconCacheOptions opts_;
  RenderPool render_;

  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::unique_ptr<MemEntry>> mem_ GUARDED_BY(mu_);
  size_t memBytes_ GUARDED_BY(mu_) = 0;
  std::set<std::string, std::less<>> miss_ GUARDED_BY(mu_);
  std::atomic<uint64_t> useClock_{0};

  std::once_flag dirsOnce_;
  std::vector<IconDir> dirs_;  // written once under dirsOnce_, then read-only

  Mutex sizeMu_;
  std::map<int64_t, std::shared_ptr<const std::vector<const IconDir*>>> bySize_ GUARDED_BY(sizeMu_);

  std::atomic<uint64_t> diskWrites_{0};
};

// The agent's icon cache: the disk cache in "iconcache" inside the configuration directory `confDir`, the
// render helper found beside the executable.
std::unique_ptr<IconCache> NewIconCache(const std::string& confDir);

}  // namespace tarvik::desktop
