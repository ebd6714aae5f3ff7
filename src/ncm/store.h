// The NetEase Cloud Music client's IndexedDB store, read straight from its LevelDB files: finds the
// store's folder, keeps the newest version of every object-store record (whatever file and order it came
// in), and joins the records that hold pieces of one stored "file" into that file's text. The client may
// be writing while we read; half-written data is skipped and sequence numbers decide between versions.
// Nothing in the folder is written or locked. Calls keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/result.h"

namespace tarvik::ncm {

// The NetEase Cloud Music web site, whose origin names the client's IndexedDB folder.
constexpr std::string_view kNeteaseSiteHost = "music.163.com";

// <config dir>/netease-cloud-music-web-player/IndexedDB/https_<host>_0.indexeddb.leveldb, where the
// configuration directory is XDG_CONFIG_HOME (which must be absolute) or else HOME/.config. Fails when
// neither is usable. Reads the environment.
Result<std::string> DefaultDir(std::string_view siteHost = kNeteaseSiteHost);

// The newest state of one user key.
struct IdbRecord {
  uint64_t seq = 0;
  std::string value;  // the raw record value; empty for deletions
  bool deleted = false;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using IdbRecords = std::unordered_map<std::string, IdbRecord, StringHash, std::equal_to<>>;

// Reads every table (".ldb", ".sst") and log (".log") of `dir` in name order, checking `ctx` before each
// file, and keeps, per user key of an object-store data record, the entry with the highest sequence
// number; puts only when `keep` accepts their raw value, deletions always (so that they hide older puts).
// Errors: "ncm: 读目录失败: <cause>", "ncm: 没有一个数据文件读得通: <last cause>",
// "ncm: 目录里没有 leveldb 数据文件", or the context's error. A file that fails is skipped when another
// one can be read; what it delivered before failing stays.
Result<IdbRecords> ScanObjectStore(const Context& ctx, const std::string& dir,
                                   const std::function<bool(std::string_view raw)>& keep);

// The text of the stored file `name`: the newest chunk for every offset, joined in ascending offset order
// (gaps and overlaps are not looked for). Errors: those of ScanObjectStore, the context's error, and
// "ncm: 没找到 <name> 的任何分块" when no record holds a piece of it.
Result<std::string> LoadFileBlob(const Context& ctx, const std::string& dir, std::string_view name);

}  // namespace tarvik::ncm
