/*
 * Turns an icon name and a pixel size into PNG bytes. IconCache::PNG asks the memory cache, the
 * set of names known to be missing and the disk cache in that order, and only then walks the
 * candidate files and renders the first one that works. A disk hit is copied into memory, and a
 * fresh rendering is stored in both. mu_ guards the memory entries and the missing names, but is
 * not held during disk access or rendering, so two threads may render the same icon at once and
 * the later one replaces the entry.
 */
#include "desktop/icon_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/file_io.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "desktop/icon_input.h"

namespace tarvik::desktop {
namespace {

constexpr std::string_view kNotFoundText = "desktop: 图标未找到";
// A disk-cache file is a PNG of at most 1024 × 1024 pixels; anything larger is not ours.
constexpr size_t kMaxDiskEntryBytes = 16u << 20;

Error notFound(std::string_view name) {
  return Error::WithCause(fmt::format("{}: {}", kNotFoundText, name), ErrIconNotFound());
}

// Creates `dir` and its missing parents with mode 0755.
bool makeDirs(const std::string& dir) {
  if (IsDir(dir)) return true;
  size_t slash = dir.rfind('/');
  // The recursion ends at a parent that exists, at the root (slash at 0) or at a relative name
  // without a slash.
  if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash))) return false;
  // EEXIST counts as success because another thread or process may create the directory between
  // the check and this call.
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

Error ErrIconNotFound() { return Error(std::string(kNotFoundText), ErrKind::kIconNotFound); }

// The key is the first 12 digest bytes as 24 hex digits, then the size, e.g. "<24 digits>-48.png".
// Hashing keeps slashes and other odd characters of the name out of the file name.
std::string CacheKey(std::string_view trimmedName, int64_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digest = Sha256(trimmedName);
  std::string key;
  key.reserve(24 + 12);
  for (size_t i = 0; i < 12; i++) {
    auto b = static_cast<unsigned char>(digest[i]);
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return fmt::format("{}-{}.png", key, size);
}

std::optional<std::string> CandidateIter::Next() {
  // A stored path is handed out once, ahead of the directory walk; for an absolute icon path it is
  // the sole candidate, as dirs_ is null.
  if (!one_.empty()) return std::exchange(one_, std::string());
  if (!dirs_) return std::nullopt;
  while (i_ < dirs_->size()) {
    // The index moves on before the files are tested, so a directory yields at most one candidate:
    // its preferred format, or the other when that is absent.
    const IconDir& d = *(*dirs_)[i_++];
    std::string stem = JoinPath({d.path, base_});
    const char* first = d.svgFirst ? ".svg" : ".png";
    const char* second = d.svgFirst ? ".png" : ".svg";
    if (std::string p = stem + first; IsFile(p)) return p;
    if (std::string p = stem + second; IsFile(p)) return p;
  }
  return std::nullopt;
}

// render_ reads the member, since the parameter has been moved from; opts_ must therefore be
// declared before render_ in the class.
IconCache::IconCache(IconCacheOptions opts) : opts_(std::move(opts)), render_(opts_.render) {}

const std::vector<IconDir>& IconCache::AllDirs() {
  std::call_once(dirsOnce_, [this] { dirs_ = BuildIconDirs(); });
  return dirs_;
}

std::shared_ptr<const std::vector<const IconDir*>> IconCache::DirsFor(int64_t size) {
  const auto& all = AllDirs();
  MutexLock l(sizeMu_);
  auto& slot = bySize_[size];
  // The ordering is computed once per size and then shared. Its pointers lead into dirs_, so that
  // vector must not be rebuilt or resized afterwards.
  if (!slot) slot = std::make_shared<const std::vector<const IconDir*>>(OrderIconDirs(all, size));
  return slot;
}

Result<CandidateIter> IconCache::Candidates(std::string_view name, int64_t size) {
  if (name.empty()) return ErrIconNotFound();
  CandidateIter it;
  if (name.front() == '/') {
    std::string path(name);
    if (!IsFile(path)) return notFound(name);
    it.one_ = std::move(path);
    return it;
  }
  std::string_view base = name;
  size_t lastSlash = base.rfind('/');
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && (lastSlash == std::string_view::npos || dot > lastSlash)) {
    std::string ext = ToLowerUnicode(base.substr(dot));
    // Only known image suffixes are cut: "foo.PNG" becomes "foo", but "org.gnome.Maps" keeps its
    // last part, which is no file extension.
    if (ext == ".png" || ext == ".svg" || ext == ".xpm" || ext == ".svgz") base = base.substr(0, dot);
  }
  if (base.empty() || base.find('/') != std::string_view::npos) return notFound(name);
  it.dirs_ = DirsFor(size);
  it.base_ = std::string(base);
  // Taking the first candidate now proves that one exists, so a missing icon is an error here;
  // putting it into one_ makes Next return it again.
  auto first = it.Next();
  if (!first) return notFound(name);
  it.one_ = std::move(*first);
  return it;
}

Result<std::string> IconCache::RenderPNG(const std::string& path, int size) {
  auto data = ReadLimited(path);
  if (!data) return data.error();
  if (LooksLikeSVG(*data)) {
    std::string svg;
    if (IsGzip(*data)) {
      auto inflated = Gunzip(*data, kMaxSVGBytes);
      if (!inflated) return inflated.error();
      svg = ResolveCurrentColor(*inflated);
    } else {
      svg = ResolveCurrentColor(*data);
    }
    return render_.Render(renderproto::JobKind::kSVG, svg, size);
  }
  auto info = ParseRasterHeader(*data);
  if (!info) return info.error();
  // The dimensions come from the header alone, so an oversized image is refused before it reaches
  // the renderer.
  if (auto ok = CheckRasterSize(*info); !ok) return ok.error();
  // A PNG that already has the size goes out as the file's own bytes, never decoded.
  if (info->format == RasterFormat::kPNG && info->width == size && info->height == size) return data;
  return render_.Render(renderproto::JobKind::kRaster, *data, size);
}

std::optional<std::string> IconCache::readDisk(const std::string& key) const {
  if (opts_.cacheDir.empty()) return std::nullopt;
  auto data = ReadFile(JoinPath({opts_.cacheDir, key}), kMaxDiskEntryBytes, OverCap::kFail);
  // An empty file counts as a miss, so the icon is rendered again and the file replaced.
  if (!data || data->empty()) return std::nullopt;
  return std::move(*data);
}

void IconCache::writeDisk(const std::string& key, std::string_view png) {
  if (opts_.cacheDir.empty()) return;
  if (!makeDirs(opts_.cacheDir)) return;
  (void)WriteFileAtomic(JoinPath({opts_.cacheDir, key}), png);
  // Pruning lists and examines the whole directory, so it runs on the first write and then once per eighth
  // of the bound: the directory never holds more than an eighth over it.
  uint64_t every = std::max<uint64_t>(1, opts_.diskEntries / 8);
  // fetch_add returns the count before this write: with diskEntries at 800, pruning runs on writes
  // 1, 101, 201 and so on. The minimum of 1 above prevents a modulo by zero for bounds under 8.
  if (diskWrites_.fetch_add(1) % every == 0) PruneDir(opts_.cacheDir, opts_.diskEntries);
}

void IconCache::remember(const std::string& key, std::string png) {
  WriterLock l(mu_);
  auto& slot = mem_[key];
  if (slot) {
    // The replaced image's size comes off first, or memBytes_ would count the same key twice.
    memBytes_ -= slot->png.size();
  } else {
    slot = std::make_unique<MemEntry>();
  }
  memBytes_ += png.size();
  slot->png = std::move(png);
  slot->lastUse.store(useClock_.fetch_add(1) + 1, std::memory_order_relaxed);
  if (memBytes_ <= opts_.memBytes) return;
  // Over the bound: drop the least recently used entries down to three quarters of it in one go, so that
  // the sort is paid rarely.
  std::vector<std::pair<uint64_t, const std::string*>> byUse;
  byUse.reserve(mem_.size());
  for (const auto& [k, e] : mem_) byUse.emplace_back(e->lastUse.load(std::memory_order_relaxed), &k);
  std::sort(byUse.begin(), byUse.end());
  // With a bound of 100 bytes, eviction starts above 100 and stops at 75 or less. The entry just
  // stored has the newest use number, so it goes last, though it goes too if it alone exceeds the
  // target.
  size_t target = opts_.memBytes / 4 * 3;
  std::vector<std::string> drop;
  size_t bytes = memBytes_;
  for (const auto& [use, k] : byUse) {
    if (bytes <= target) break;
    bytes -= mem_.at(*k)->png.size();
    drop.push_back(*k);
  }
  // Keys were copied into drop because byUse points at keys inside mem_, which erasing destroys.
  for (const auto& k : drop) mem_.erase(k);
  memBytes_ = bytes;
}

Result<std::string> IconCache::PNG(std::string_view rawName, int64_t size) {
  std::string_view name = TrimSpace(rawName);
  if (name.empty()) return ErrIconNotFound();
  if (size < 1 || size > kMaxIconSize) {
    return Error(fmt::format("desktop: 图标尺寸 {} 不合法（应在 1..{}）", size, kMaxIconSize));
  }
  std::string key = CacheKey(name, size);
  bool missed = false;
  {
    ReaderLock l(mu_);
    if (auto it = mem_.find(key); it != mem_.end()) {
      it->second->lastUse.store(useClock_.fetch_add(1) + 1, std::memory_order_relaxed);
      return it->second->png;
    }
    // Misses are kept by name without the size, so a name not found at one size is refused at
    // every size until the set is cleared.
    missed = miss_.contains(name);
  }
  if (missed) return ErrIconNotFound();

  if (auto disk = readDisk(key)) {
    remember(key, *disk);
    return std::move(*disk);
  }

  auto it = Candidates(name, size);
  if (!it) {
    WriterLock l(mu_);
    // A bounded set: past its bound it starts over rather than grow with every name a client invents.
    if (miss_.size() >= opts_.missNames) miss_.clear();
    miss_.emplace(name);
    return it.error();
  }

  std::string lastPath;
  std::optional<Error> lastErr;
  // A file that fails to render gives way to the next candidate, up to kMaxCandidates. Such
  // failures are not added to miss_, so a later request tries again.
  for (size_t tried = 0; tried < kMaxCandidates; tried++) {
    auto path = it->Next();
    if (!path) break;
    auto png = RenderPNG(*path, static_cast<int>(size));
    if (png) {
      writeDisk(key, *png);
      remember(key, *png);
      return png;
    }
    lastPath = std::move(*path);
    lastErr = png.error();
  }
  // Only the last failure is reported, together with the path it belongs to.
  Error cause = lastErr ? *lastErr : Error("no candidate");
  return cause.Wrap(fmt::format("desktop: 渲染图标 {} ({})", Quote(name), lastPath));
}

std::unique_ptr<IconCache> NewIconCache(const std::string& confDir) {
  IconCacheOptions o;
  o.cacheDir = JoinPath({confDir, "iconcache"});
  return std::make_unique<IconCache>(std::move(o));
}

}  // namespace tarvik::desktop
