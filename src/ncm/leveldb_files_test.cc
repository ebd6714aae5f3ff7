#include "ncm/leveldb_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <leveldb/options.h>
#include <leveldb/table_builder.h>

#include <tuple>
#include <vector>

#include "ncm/crc32c.h"
#include "ncm/store_for_test.h"
#include "tests/support/temp_dir.h"

namespace tarvik::ncm {
namespace {

using fixture::Hex;
using Entry = std::tuple<std::string, uint64_t, bool, std::string>;

std::string internalKey(std::string_view user, uint64_t seq, int kind) {
  std::string k(user);
  uint64_t t = (seq << 8) | static_cast<uint64_t>(kind);
  for (int i = 0; i < 8; ++i) k.push_back(static_cast<char>(t >> (8 * i)));
  return k;
}

// A table written by libleveldb's TableBuilder with the given internal keys, small blocks and Snappy.
std::string buildTable(const std::string& path, const std::vector<std::pair<std::string, std::string>>& kv,
                       leveldb::CompressionType compression = leveldb::kSnappyCompression, size_t blockSize = 1024) {
  leveldb::Options o;
  o.block_size = blockSize;
  o.compression = compression;
  leveldb::WritableFile* f = nullptr;
  EXPECT_TRUE(leveldb::Env::Default()->NewWritableFile(path, &f).ok());
  {
    leveldb::TableBuilder b(o, f);
    for (const auto& [k, v] : kv) b.Add(k, v);
    EXPECT_TRUE(b.Finish().ok());
  }
  EXPECT_TRUE(f->Close().ok());
  delete f;
  return fixture::ReadBytes(path);
}

std::vector<Entry> scan(std::string_view bytes, Result<void>* status = nullptr) {
  std::vector<Entry> out;
  auto r = ScanTableBytes(bytes, "t.ldb", [&](std::string_view k, uint64_t seq, bool del, std::string_view v) {
    out.emplace_back(std::string(k), seq, del, std::string(v));
  });
  if (status != nullptr) *status = r;
  return out;
}

class RealTable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 300; ++i) {
      std::string user = fmt::format("key{:05d}", i);
      if (i % 50 == 7) {
        kv_.emplace_back(internalKey(user, 1000 + i, 0), "");
      } else {
        kv_.emplace_back(internalKey(user, 1000 + i, 1), std::string(200, static_cast<char>('a' + i % 26)));
      }
    }
    kv_.emplace_back("short", "skipped");  // shorter than the 8-byte trailer; sorts last
    bytes_ = buildTable(dir_ / "000005.ldb", kv_);
  }
  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> kv_;
  std::string bytes_;
};

TEST_F(RealTable, GivesEveryEntryWithItsTrailerSplitOff) {
  auto layout = CheckTableLayout(bytes_);
  ASSERT_TRUE(layout.has_value()) << layout.error().Text();
  ASSERT_GT(layout->data.size(), 10u);
  EXPECT_TRUE(std::all_of(layout->data.begin(), layout->data.end(), [](const BlockHandle& h) { return h.snappy; }));

  std::vector<Entry> got;
  auto r = ScanTable(dir_ / "000005.ldb", [&](std::string_view k, uint64_t seq, bool del, std::string_view v) {
    got.emplace_back(std::string(k), seq, del, std::string(v));
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got[0], Entry("key00000", 1000, false, std::string(200, 'a')));
  EXPECT_EQ(got[7], Entry("key00007", 1007, true, ""));
  EXPECT_EQ(got[299], Entry("key00299", 1299, false, std::string(200, 'a' + 299 % 26)));
}

// Blocks that LevelDB left uncompressed are read in place; the entries are the same either way.
TEST_F(RealTable, UncompressedTableGivesTheSameEntries) {
  std::string plain = buildTable(dir_ / "000006.ldb", kv_, leveldb::kNoCompression);
  auto layout = CheckTableLayout(plain);
  ASSERT_TRUE(layout.has_value());
  EXPECT_TRUE(std::none_of(layout->data.begin(), layout->data.end(), [](const BlockHandle& h) { return h.snappy; }));
  Result<void> a, b;
  auto fromPlain = scan(plain, &a);
  auto fromSnappy = scan(bytes_, &b);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(fromPlain.size(), 300u);
  EXPECT_EQ(fromPlain, fromSnappy);
}

// A damaged block is found by its checksum: the entries of the blocks before it are delivered, then the
// table reader's error.
TEST_F(RealTable, DamagedBlockEndsTheScanWithTheReadersError) {
  auto layout = CheckTableLayout(bytes_);
  ASSERT_TRUE(layout.has_value());
  std::string damaged = bytes_;
  damaged[layout->data[3].offset + 2] ^= 0x40;
  Result<void> status;
  auto got = scan(damaged, &status);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text().rfind("ncm: t.ldb 读到中途出错: Corruption: block checksum mismatch", 0), 0u)
      << status.error().Text();
  EXPECT_GT(got.size(), 10u);
  EXPECT_LT(got.size(), 300u);
}

// Every size and offset that the reader would trust is checked before it reads or allocates.
TEST_F(RealTable, RefusesLayoutsThatPointOutside) {
  auto layout = CheckTableLayout(bytes_);
  ASSERT_TRUE(layout.has_value());
  const BlockHandle& b = layout->data[1];
  std::string forgedLength = bytes_;  // a compressed block claiming a 16 KiB output from ~40 bytes
  ASSERT_EQ(static_cast<unsigned char>(forgedLength[b.offset]) & 0x80, 0x80);
  forgedLength[b.offset] = '\xff';
  forgedLength[b.offset + 1] = '\x7f';
  std::string forgedFooter = bytes_;
  size_t footer = bytes_.size() - 48;
  forgedFooter.replace(footer, 20, Hex("00 00 ffffffffffffffff7f 00 00000000000000"));
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"bad magic", bytes_.substr(0, bytes_.size() - 1) + "x", "ncm: t.ldb 不是可读的 SST: 表尾魔数不对"},
      {"too short", bytes_.substr(bytes_.size() - 40), "ncm: t.ldb 不是可读的 SST: 文件只有 40 字节，放不下表尾"},
      {"cut off", bytes_.substr(0, 5000) + bytes_.substr(bytes_.size() - 48),
       "ncm: t.ldb 不是可读的 SST: 表尾的块位置超出文件"},
      {"footer handle outside", forgedFooter, "ncm: t.ldb 不是可读的 SST: 表尾的块位置超出文件"},
      {"forged Snappy length", forgedLength, "ncm: t.ldb 不是可读的 SST: 数据块声明的解压长度 16383 超出上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> status;
    auto got = scan(c.bytes, &status);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Text(), c.error);
    EXPECT_TRUE(got.empty());
  }
}

TEST(CheckTableLayout, RefusesADataHandleOutsideTheFile) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> kv;
  for (int i = 0; i < 20; ++i) kv.emplace_back(internalKey(fmt::format("k{:02d}", i), i, 1), std::string(100, 'v'));
  std::string t = buildTable(dir / "t.ldb", kv, leveldb::kNoCompression, 256);
  auto layout = CheckTableLayout(t);
  ASSERT_TRUE(layout.has_value());
  ASSERT_LT(t.size(), 16383u);
  // The first index entry: shared 0, key length, value length, key, then the handle (offset 0, size).
  size_t e = layout->index.offset;
  size_t handle = e + 3 + static_cast<unsigned char>(t[e + 1]);
  ASSERT_EQ(t[handle], '\0');
  ASSERT_EQ(static_cast<unsigned char>(t[handle + 1]) & 0x80, 0x80);  // a two-byte size
  t[handle + 1] = '\xff';
  t[handle + 2] = '\x7f';
  auto r = CheckTableLayout(t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "索引块校验和不对");
  // With the checksum made to match, the handle itself is refused.
  size_t trailer = layout->index.offset + layout->index.size;
  uint32_t crc = MaskCrc(Crc32c(std::string_view(t).substr(layout->index.offset, layout->index.size + 1)));
  for (int i = 0; i < 4; ++i) t[trailer + 1 + i] = static_cast<char>(crc >> (8 * i));
  r = CheckTableLayout(t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "数据块位置 0+16383 超出文件");
}

// A table put together by hand, for the forgeries that libleveldb never writes: each block is one entry
// (given as its raw bytes) plus a restart array, followed by a trailer whose checksum is right, so only
// our own checks stand between the forgery and the table reader.
std::string block(std::string_view entry) { return std::string(entry) + Hex("00000000 01000000"); }
void appendBlock(std::string& t, std::string_view b) {
  t += b;
  std::string typed = std::string(b) + '\0';
  uint32_t crc = MaskCrc(Crc32c(typed));
  t += '\0';
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>(crc >> (8 * i)));
}
std::string forgedTable(std::string_view dataEntry, std::string_view indexValue) {
  std::string t;
  appendBlock(t, block(dataEntry));
  size_t indexAt = t.size();
  std::string indexEntry = Hex("00 09") + fixture::Varint(indexValue.size()) + internalKey("k", 1, 1) +
                           std::string(indexValue);
  std::string index = block(indexEntry);
  appendBlock(t, index);
  std::string footer = Hex("00 00") + fixture::Varint(indexAt) + fixture::Varint(index.size());
  footer.resize(40, '\0');
  return t + footer + Hex("57fb808b247547db");
}

// Regressions found by fuzzing the table scan with checksums recomputed (as a forger would): the table
// reader decodes lengths more loosely than a careful reader and trusts what it decoded.
TEST(ScanTableBytes, ForgedLengthsNeverReachTheTableReader) {
  std::string goodEntry = Hex("00 09 01") + internalKey("k", 1, 1) + "v";
  std::string goodBlock = block(goodEntry);
  std::string goodHandle = Hex("00") + fixture::Varint(goodBlock.size());
  Result<void> status;
  auto got = scan(forgedTable(goodEntry, goodHandle), &status);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  ASSERT_EQ(got.size(), 1u);  // the hand-made table itself is sound
  EXPECT_EQ(got[0], Entry("k", 1, false, "v"));

  // A handle that does not decode: the reader reports that block.
  auto undecodable = scan(forgedTable(goodEntry, Hex("80")), &status);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text().rfind("ncm: t.ldb 读到中途出错: Corruption: ", 0), 0u) << status.error().Text();
  EXPECT_TRUE(undecodable.empty());

  // A size varint whose tenth byte holds more than the one bit that fits: the reader drops the rest and
  // would allocate about 2^63 bytes.
  auto hugeHandle = scan(forgedTable(goodEntry, Hex("00 ffffffffffffffffff7f")), &status);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            "ncm: t.ldb 不是可读的 SST: 数据块位置 0+18446744073709551615 超出文件");

  // An entry whose key and value lengths add up to 2^32: the reader adds them in 32 bits, passes its
  // check and copies a 4 GiB key from a block of a few bytes. The block is refused before it is walked.
  std::string wrapEntry = Hex("00 ffffffff0f 01") + internalKey("k", 1, 1) + "v";
  auto wrapped = scan(forgedTable(wrapEntry, Hex("00") + fixture::Varint(block(wrapEntry).size())), &status);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "ncm: t.ldb 读到中途出错: Corruption: block entries run past the block");
  EXPECT_TRUE(wrapped.empty());
}

TEST(ReadLenPrefixed, ChecksLengthAgainstWhatRemains) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t offset;
    bool ok;
    std::string value;
    size_t next;
  };
  const Case cases[] = {
      {"short string", Hex("03 616263 ff"), 0, true, "abc", 4},
      {"at an offset", Hex("ff 01 7a"), 1, true, "z", 3},
      {"empty", Hex("00"), 0, true, "", 1},
      {"longer than the rest", Hex("04 616263"), 0, false, "", 0},
      {"varint cut off", Hex("80"), 0, false, "", 0},
      {"offset at the end", Hex("01"), 1, false, "", 0},
      {"offset past the end", Hex("01"), 5, false, "", 0},
      {"tenth byte above 1", Hex("ffffffffffffffffff02"), 0, false, "", 0},
      {"eleven bytes", Hex("8080808080808080808000"), 0, false, "", 0},
      {"huge length", Hex("ffffffffffffffffff01 61"), 0, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadLenPrefixed(c.bytes, c.offset);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.value);
      EXPECT_EQ(r->second, c.next);
    }
  }
}

TEST(VisitBatch, StopsAtTheFirstBadOperation) {
  auto header = [](uint64_t seq, uint32_t count) {
    std::string h;
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<char>(seq >> (8 * i)));
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(count >> (8 * i)));
    return h;
  };
  struct Case {
    const char* name;
    std::string record;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {"put and delete", header(7, 2) + Hex("01 01 6b 02 7676 00 01 6b"),
       {{"k", 7, false, "vv"}, {"k", 8, true, ""}}},
      {"second of three has kind 7", header(10, 3) + Hex("01 01 61 01 31 07 01 62 01 32 01 01 63 01 33"),
       {{"a", 10, false, "1"}}},
      {"count below the operations present", header(1, 1) + Hex("01 01 61 01 31 01 01 62 01 32"),
       {{"a", 1, false, "1"}}},
      {"count above the operations present", header(1, 9) + Hex("00 01 61"), {{"a", 1, true, ""}}},
      {"value cut off", header(1, 2) + Hex("00 01 61 01 01 62 05 31"), {{"a", 1, true, ""}}},
      {"shorter than the header", header(1, 1).substr(0, 11), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> got;
    VisitBatch(c.record, [&](std::string_view k, uint64_t seq, bool del, std::string_view v) {
      got.emplace_back(std::string(k), seq, del, std::string(v));
    });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tarvik::ncm
