/*
 * Runs the store reader against real folders: StoreWriter has libleveldb write a database into a
 * temporary directory, and LoadFileBlob or ScanObjectStore then reads the resulting files
 * directly, often while the writer is still open. The pieces go in through V8Chunk and IdbValue
 * and come back as one joined string, so the expected text shows which records won and in what
 * order. A record put before Compact is read from a table and one put after it from the live log,
 * so the position of that call matters. The DefaultDir test needs no store; it changes the process
 * environment and restores it after each case.
 */
#include "ncm/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "ncm/leveldb_files.h"
#include "ncm/store_for_test.h"
#include "tests/support/temp_dir.h"

namespace tarvik::ncm {
namespace {

using fixture::IdbKey;
using fixture::IdbValue;
using fixture::V8Chunk;
using fixture::Wrap;

constexpr std::string_view kQueue = "webdata\\file\\lastTimePlayingList";

// Index id 1 marks object-store data, the only kind ScanObjectStore keeps. The zero padding makes
// key order follow n, so a test can set key order against offset order.
std::string chunkKey(int n) { return IdbKey(1, 5, 1, fmt::format("chunk{:04d}", n)); }

Result<std::string> load(const std::string& dir, std::string_view name = kQueue) {
  return LoadFileBlob(Context::Background(), dir, name);
}

// The newest version of a key wins across files: a table entry is replaced by a newer put in the live log
// and hidden by a newer deletion there.
TEST(LoadFileBlob, NewestVersionWinsAcrossTableAndLog) {
  testing::TempDir dir;
  fixture::StoreWriter w(dir.Path());
  // The offsets follow the text lengths: 6 bytes, then 5, so the tail starts at 11. Deleting the
  // middle chunk later leaves a gap from 6 to 11, which the join closes silently.
  w.Put(chunkKey(1), IdbValue(V8Chunk(kQueue, "old-0 ", 0)));
  w.Put(chunkKey(2), IdbValue(V8Chunk(kQueue, "gone ", 6)));
  w.Put(chunkKey(3), IdbValue(V8Chunk(kQueue, "tail", 11)));
  w.Compact();
  // Without a table on disk the later writes would compete only with older log entries, and the
  // cross-file case would go untested.
  ASSERT_FALSE(fixture::FilesEndingIn(dir.Path(), ".ldb").empty());
  w.Put(chunkKey(1), IdbValue(V8Chunk(kQueue, "new-0 ", 0)));
  w.Delete(chunkKey(2));

  auto text = load(dir.Path());  // the database is still open: its log is live
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "new-0 tail");

  // Accepting every value shows the raw scan result: the deleted key still counts as a record,
  // because its entry has to hide the older put.
  auto records = ScanObjectStore(Context::Background(), dir.Path(), [](std::string_view) { return true; });
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  const IdbRecord& deleted = records->at(chunkKey(2));
  EXPECT_TRUE(deleted.deleted);
  EXPECT_TRUE(deleted.value.empty());
  EXPECT_GT(records->at(chunkKey(1)).seq, records->at(chunkKey(3)).seq);
}

// Chunks are ordered by offset, not by key or file; for one offset the record with the higher sequence
// number wins; a double offset is cut toward zero; compressed values, two-byte strings, other object
// stores and databases all count, while index records, blob-wrapped values and other files do not.
TEST(LoadFileBlob, JoinsTheNewestChunkOfEveryOffset) {
  testing::TempDir dir;
  fixture::StoreWriter w(dir.Path());
  w.Put(chunkKey(1), IdbValue(V8Chunk(kQueue, "[1000]", 1000)));
  w.Put(chunkKey(2), IdbValue(V8Chunk(kQueue, "[0]", 0)));
  // Two different keys share offset 500, so both survive the per-key scan; LoadFileBlob itself has
  // to choose by sequence number.
  w.Put(chunkKey(3), IdbValue(V8Chunk(kQueue, "[500-old]", 500)));
  w.Put(chunkKey(4), IdbValue(V8Chunk(kQueue, "[500]", 500)));
  w.Put(IdbKey(2, 9, 1, "other-db"), IdbValue(V8Chunk(kQueue, "[1.9→1]", 1.9), Wrap::kSnappy));
  w.Put(chunkKey(5), IdbValue(V8Chunk(kQueue, "[中文 two-byte]", 700)));
  w.Put(IdbKey(1, 5, 2, "index"), IdbValue(V8Chunk(kQueue, "[index record]", 2)));
  w.Put(chunkKey(6), IdbValue(V8Chunk(kQueue, "[blob]", 3), Wrap::kBlob));
  w.Put(chunkKey(7), IdbValue(V8Chunk("webdata\\file\\other", "[other file]", 4)));
  // This name contains the wanted one, so it passes the substring filter during the scan and is
  // dropped only by the exact comparison of the parsed file name.
  w.Put(chunkKey(8), IdbValue(V8Chunk(std::string(kQueue) + "2", "[longer name]", 5)));
  w.Compact();
  // Offsets are signed, so -1 sorts before 0 although this record was written last and sits in the
  // log.
  w.Put(chunkKey(9), IdbValue(V8Chunk(kQueue, "[-1]", -1)));

  auto text = load(dir.Path());
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "[-1][0][1.9→1][500][中文 two-byte][1000]");
}

// These characters lie outside Latin-1, so the name is stored as UTF-16 and only the UTF-16 needle
// can find it. The Snappy value must also be unpacked before the search.
TEST(LoadFileBlob, FindsATwoByteFileName) {
  testing::TempDir dir;
  fixture::StoreWriter w(dir.Path());
  w.Put(chunkKey(1), IdbValue(V8Chunk("播放列表", "b", 1)));
  w.Put(chunkKey(2), IdbValue(V8Chunk("播放列表", "a", 0), Wrap::kSnappy));
  auto text = load(dir.Path(), "播放列表");
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "ab");
}

TEST(LoadFileBlob, FolderFailures) {
  testing::TempDir dir;
  {
    fixture::StoreWriter w(dir / "db");
    w.Put(chunkKey(1), IdbValue(V8Chunk(kQueue, "x", 0), Wrap::kBlob));
  }
  auto missingChunks = load(dir / "db");
  ASSERT_FALSE(missingChunks.has_value());
  EXPECT_EQ(missingChunks.error().Text(), "ncm: 没找到 webdata\\file\\lastTimePlayingList 的任何分块");

  dir.Write("meta/MANIFEST-000002", "m");
  dir.Write("meta/CURRENT", "MANIFEST-000002\n");
  dir.Write("meta/LOCK", "");
  dir.Write("meta/LOG", "log text");
  // A directory with a table's suffix must not count as a data file; otherwise the error would be
  // about an unreadable file.
  std::filesystem::create_directory(dir / "meta/sub.ldb");
  auto none = load(dir / "meta");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "ncm: 目录里没有 leveldb 数据文件");

  dir.Write("bad/000005.ldb", "not a table");
  // Files are read in name order and the last failure is reported, so the expected message names
  // 000006.sst, not 000005.ldb.
  dir.Write("bad/000006.sst", std::string(100, '\0'));
  auto bad = load(dir / "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "ncm: 没有一个数据文件读得通: ncm: 000006.sst 不是可读的 SST: 表尾魔数不对");

  auto gone = load(dir / "nowhere");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text().rfind("ncm: 读目录失败: ", 0), 0u) << gone.error().Text();
  EXPECT_TRUE(gone.error().Is(ErrKind::kNotExist));
}

// A table that cannot be read is skipped when another file can be: the log's records are used.
TEST(LoadFileBlob, CorruptTableBesideAGoodLog) {
  testing::TempDir dir;
  fixture::StoreWriter w(dir.Path());
  w.Put(chunkKey(1), IdbValue(V8Chunk(kQueue, std::string(3000, 't'), 0)));
  w.Compact();
  w.Put(chunkKey(2), IdbValue(V8Chunk(kQueue, "log", 5000)));
  auto tables = fixture::FilesEndingIn(dir.Path(), ".ldb");
  ASSERT_EQ(tables.size(), 1u);
  std::string t = fixture::ReadBytes(tables[0]);
  // Byte 10 lies in the first data block, so the footer at the end of the file stays intact and
  // the damage shows only when the block is read.
  t[10] ^= 0x20;
  fixture::WriteBytes(tables[0], t);
  auto text = load(dir.Path());
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "log");
}

TEST(LoadFileBlob, StopsWhenTheContextEnds) {
  testing::TempDir dir;
  fixture::StoreWriter w(dir.Path());
  w.Put(chunkKey(1), IdbValue(V8Chunk(kQueue, "x", 0)));
  auto cc = WithCancel(Context::Background());
  // Cancelled before the call, so the check ahead of the first file ends the scan even though the
  // store is readable.
  cc.cancel();
  auto r = LoadFileBlob(cc.ctx, dir.Path(), kQueue);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrKind::kCanceled));
}

// A store of several tables and a log, with Snappy blocks, many unrelated records and a file of 300
// chunks, some overwritten: the text comes back whole.
TEST(LoadFileBlob, ReadsABusyStore) {
  testing::TempDir dir;
  // The 64 KiB write buffer is far smaller than the data written, so libleveldb flushes tables
  // along the way.
  fixture::StoreWriter w(dir.Path(), 64 << 10);
  std::string want;
  for (int i = 0; i < 300; ++i) {
    // Lengths and letters vary so that a lost or misplaced chunk changes the result: i = 30 gives
    // "<030", 230 times "e" and ">", 235 bytes in all.
    std::string piece = fmt::format("<{:03d}{}>", i, std::string(200 + i % 50, 'a' + i % 26));
    // Every seventh chunk is first written as "stale" and then overwritten under the same key two
    // puts later, so only the higher sequence number gives the right text.
    w.Put(chunkKey(i), IdbValue(V8Chunk(kQueue, i % 7 == 0 ? "stale" : piece, i * 1000)));
    w.Put(IdbKey(1, 3, 1, fmt::format("noise{:05d}", i)), IdbValue(V8Chunk("noise", std::string(1000, 'n'), i)));
    if (i % 7 == 0) w.Put(chunkKey(i), IdbValue(V8Chunk(kQueue, piece, i * 1000), Wrap::kSnappy));
    want += piece;
    if (i == 150) w.Compact();
  }
  auto tables = fixture::FilesEndingIn(dir.Path(), ".ldb");
  EXPECT_GE(tables.size(), 2u);
  auto layout = CheckTableLayout(fixture::ReadBytes(tables[0]));
  ASSERT_TRUE(layout.has_value()) << layout.error().Text();
  // Confirms that the first table really holds a compressed block, so the load below does exercise
  // block decompression.
  EXPECT_TRUE(std::any_of(layout->data.begin(), layout->data.end(), [](const BlockHandle& h) { return h.snappy; }));
  auto text = load(dir.Path());
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, want);
}

// Sets a variable, or removes it when the value is null, and restores the earlier state on
// destruction. Only the name's pointer is kept, so the name must outlive the object. The
// environment belongs to the whole process, so no other thread should use it meanwhile.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set, which differs from set to an empty string; the destructor
  // restores either state.
  std::optional<std::string> old_;
};

TEST(DefaultDir, FollowsTheXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: no directory
  };
  // An empty XDG_CONFIG_HOME counts as unset, while a relative one fails instead of falling back
  // to HOME. "/home/u/" plus "/.config" has a double slash, which the joined path must not keep.
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/netease-cloud-music-web-player/IndexedDB/https_music.163.com_0.indexeddb.leveldb"},
      {nullptr, "/home/u", "/home/u/.config/netease-cloud-music-web-player/IndexedDB/https_music.163.com_0.indexeddb.leveldb"},
      {"", "/home/u/", "/home/u/.config/netease-cloud-music-web-player/IndexedDB/https_music.163.com_0.indexeddb.leveldb"},
      {"conf", "/home/u", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want ? c.want : "none");
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto d = DefaultDir();
    ASSERT_EQ(d.has_value(), c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(*d, c.want);
    }
  }
}

}  // namespace
}  // namespace tarvik::ncm
