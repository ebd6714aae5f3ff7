#include "ncm/store.h"

#include <fmt/format.h>
#include <string.h>

#include <cstdlib>
#include <map>

#include "base/file_io.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "ncm/idb.h"
#include "ncm/leveldb_files.h"
#include "ncm/v8.h"

namespace tarvik::ncm {

namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// Whether `hay` holds `a` or `b`. Needles that start with the same byte (a name whose first character is
// ASCII, in UTF-8 and in UTF-16) are looked for in one pass: every occurrence of that byte is a candidate
// for both. This runs over every record value of the store, so one pass instead of two matters.
bool containsEither(std::string_view hay, std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a[0] != b[0]) return contains(hay, a) || contains(hay, b);
  const char* p = hay.data();
  const char* end = p + hay.size();
  while ((p = static_cast<const char*>(memchr(p, a[0], static_cast<size_t>(end - p)))) != nullptr) {
    auto left = static_cast<size_t>(end - p);
    if ((left >= a.size() && memcmp(p, a.data(), a.size()) == 0) ||
        (left >= b.size() && memcmp(p, b.data(), b.size()) == 0)) {
      return true;
    }
    ++p;
  }
  return false;
}

}  // namespace

Result<std::string> DefaultDir(std::string_view siteHost) {
  std::string config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return Error("ncm: XDG_CONFIG_HOME 不是绝对路径");
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Error("ncm: HOME 和 XDG_CONFIG_HOME 都没有设置");
    config = std::string(home) + "/.config";
  }
  return JoinPath({config, "netease-cloud-music-web-player", "IndexedDB",
                   fmt::format("https_{}_0.indexeddb.leveldb", siteHost)});
}

Result<IdbRecords> ScanObjectStore(const Context& ctx, const std::string& dir,
                                   const std::function<bool(std::string_view raw)>& keep) {
  auto entries = ListDir(dir);
  if (!entries) return entries.error().Wrap("ncm: 读目录失败");

  IdbRecords records;
  auto visit = [&](std::string_view key, uint64_t seq, bool deleted, std::string_view value) {
    auto prefix = ParseKeyPrefix(key);
    if (!prefix || prefix->indexID != kObjectStoreDataIndex) return;
    // The newest version wins whatever the order of files and entries. Checked before `keep`, which
    // costs more, with the same outcome as checking after it.
    auto it = records.find(key);
    if (it != records.end() && it->second.seq >= seq) return;
    if (!deleted && !keep(value)) return;
    IdbRecord rec{seq, deleted ? std::string() : std::string(value), deleted};
    if (it != records.end()) {
      it->second = std::move(rec);
    } else {
      records.emplace(std::string(key), std::move(rec));
    }
  };

  int good = 0;
  int tried = 0;
  std::optional<Error> lastErr;
  for (const DirEntry& e : *entries) {
    if (ctx.Done()) return ctx.Err();
    if (e.isDir) continue;
    Result<void> r = Ok();
    std::string path = dir + "/" + e.name;
    if (EndsWith(e.name, ".ldb") || EndsWith(e.name, ".sst")) {
      r = ScanTable(path, visit);
    } else if (EndsWith(e.name, ".log")) {
      r = ScanJournal(path, visit);
    } else {
      continue;  // manifest, CURRENT, LOCK, LOG and the like
    }
    ++tried;
    if (r) {
      ++good;
    } else {
      lastErr = r.error();
    }
  }
  if (good > 0) return records;
  if (tried > 0 && lastErr) return lastErr->Wrap("ncm: 没有一个数据文件读得通");
  return Error("ncm: 目录里没有 leveldb 数据文件");
}

Result<std::string> LoadFileBlob(const Context& ctx, const std::string& dir, std::string_view name) {
  // A string is stored one-byte (Latin-1) or two-byte (UTF-16), so the name is looked for in both forms.
  // Only values that mention it are kept, which keeps the memory held near the size of the file.
  std::string utf8(name);
  std::string utf16 = Utf16LE(name);
  std::string scratch;  // reused by every decompression, sized for the largest so far
  auto keep = [&](std::string_view raw) {
    auto ssv = UnwrapIDBValue(raw, scratch);
    return ssv && containsEither(*ssv, utf8, utf16);
  };
  auto records = ScanObjectStore(ctx, dir, keep);
  if (!records) return records.error();

  struct Chunk {
    uint64_t seq;
    std::string text;
  };
  std::map<int64_t, Chunk> chunks;
  for (auto& [key, rec] : *records) {
    if (ctx.Done()) return ctx.Err();
    if (rec.deleted) continue;
    auto chunk = ParseFileChunk(rec.value);
    if (!chunk || !*chunk || (*chunk)->fileName != name) continue;  // not a piece of this file
    auto it = chunks.find((*chunk)->offset);
    if (it != chunks.end() && it->second.seq >= rec.seq) continue;
    chunks.insert_or_assign((*chunk)->offset, Chunk{rec.seq, std::move((*chunk)->text)});
  }
  if (chunks.empty()) return Error(fmt::format("ncm: 没找到 {} 的任何分块", name));
  std::string out;
  size_t total = 0;
  for (const auto& [off, c] : chunks) total += c.text.size();
  out.reserve(total);
  for (const auto& [off, c] : chunks) out += c.text;
  return out;
}

}  // namespace tarvik::ncm
