#include "ncm/log_reader.h"

#include <gtest/gtest.h>
#include <leveldb/write_batch.h>

#include <boost/crc.hpp>
#include <random>
#include <tuple>
#include <vector>

#include "ncm/crc32c.h"
#include "ncm/leveldb_files.h"
#include "ncm/store_for_test.h"
#include "tests/support/temp_dir.h"

namespace tarvik::ncm {
namespace {

using Op = std::tuple<std::string, uint64_t, bool, std::string>;

std::vector<Op> journalOps(std::string_view bytes, uint64_t* dropped = nullptr) {
  std::vector<Op> ops;
  uint64_t d = ScanJournalBytes(bytes, [&](std::string_view k, uint64_t seq, bool del, std::string_view v) {
    ops.emplace_back(std::string(k), seq, del, std::string(v));
  });
  if (dropped != nullptr) *dropped = d;
  return ops;
}

TEST(Crc32c, MatchesBoostCrcAndLevelDBMasking) {
  EXPECT_EQ(Crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(Crc32cPortable("123456789"), 0xe3069283u);
  std::mt19937 rng(7);
  std::string data(1000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t len : {0, 1, 7, 8, 9, 63, 64, 65, 999, 1000}) {
    boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> ref;
    ref.process_bytes(data.data(), len);
    EXPECT_EQ(Crc32c(std::string_view(data).substr(0, len)), ref.checksum()) << len;
    EXPECT_EQ(Crc32cPortable(std::string_view(data).substr(0, len)), ref.checksum()) << len;
    // Continuing a CRC gives the CRC of the whole.
    size_t half = len / 3;
    EXPECT_EQ(Crc32c(std::string_view(data).substr(half, len - half), Crc32c(std::string_view(data).substr(0, half))),
              ref.checksum());
  }
  for (uint32_t c : {0u, 1u, 0xe3069283u, 0xffffffffu}) EXPECT_EQ(UnmaskCrc(MaskCrc(c)), c);
  EXPECT_NE(MaskCrc(0xe3069283u), 0xe3069283u);
}

// A log written by libleveldb: small batches, one that spans three blocks (first, middle and last
// chunks) and a deletion, all read back with their sequence numbers.
class RealLog : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::StoreWriter w(dir_.Path(), 64 << 20);
    w.Put("a", "1");
    w.Put("big", std::string(70000, 'x') + "end");
    leveldb::WriteBatch b;
    b.Put("c", "3");
    b.Delete("a");
    w.Write(b);
    auto logs = fixture::FilesEndingIn(dir_.Path(), ".log");
    ASSERT_EQ(logs.size(), 1u);
    log_ = fixture::ReadBytes(logs[0]);  // read while the database is still open
  }
  testing::TempDir dir_;
  std::string log_;
};

TEST_F(RealLog, ReadsEveryBatchInOrder) {
  ASSERT_GT(log_.size(), 2 * kLogBlockSize);
  uint64_t dropped = 1;
  auto ops = journalOps(log_, &dropped);
  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0], Op("a", 1, false, "1"));
  EXPECT_EQ(std::get<0>(ops[1]), "big");
  EXPECT_EQ(std::get<3>(ops[1]), std::string(70000, 'x') + "end");
  EXPECT_EQ(ops[2], Op("c", 3, false, "3"));
  EXPECT_EQ(ops[3], Op("a", 4, true, ""));
}

// A bad checksum loses the rest of its block (the length cannot be trusted): the first batch and the
// start of the big one go, the big one's orphaned later pieces are dropped, and the batch after it, in a
// later block, is read.
TEST_F(RealLog, SkipsDamagedChunksAndReadsOn) {
  std::string damaged = log_;
  damaged[kLogHeaderSize + 14] ^= 0x01;  // inside the first batch's payload
  uint64_t dropped = 0;
  auto ops = journalOps(damaged, &dropped);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], Op("c", 3, false, "3"));
  EXPECT_GT(dropped, 70000u);
}

// The writer may be mid-record: a log cut anywhere gives the whole records before the cut and no error.
TEST_F(RealLog, StopsQuietlyAtACutOffRecord) {
  for (size_t cut : {size_t{3}, size_t{kLogHeaderSize + 5}, size_t{40000}, log_.size() - 1}) {
    SCOPED_TRACE(cut);
    auto ops = journalOps(std::string_view(log_).substr(0, cut));
    size_t want = cut < 100 ? 0 : cut < log_.size() - 1 ? 1 : 2;
    EXPECT_EQ(ops.size(), want);
  }
}

// Chunk sequences that LevelDB's writer does not make but damage or a crash can leave.
std::string chunk(int type, std::string_view payload) {
  std::string h(kLogHeaderSize, '\0');
  std::string typed = std::string(1, static_cast<char>(type)) + std::string(payload);
  uint32_t crc = MaskCrc(Crc32c(typed));
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(crc >> (8 * i));
  h[4] = static_cast<char>(payload.size() & 0xFF);
  h[5] = static_cast<char>(payload.size() >> 8);
  h[6] = static_cast<char>(type);
  return h + std::string(payload);
}

TEST(LogReader, JoinsAndDropsFragments) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"first, middle, last", chunk(2, "ab") + chunk(3, "cd") + chunk(4, "ef"), {"abcdef"}},
      {"orphaned middle and last", chunk(3, "x") + chunk(4, "y") + chunk(1, "z"), {"z"}},
      {"first without end, then full", chunk(2, "lost") + chunk(1, "kept"), {"kept"}},
      {"first restarted", chunk(2, "lost") + chunk(2, "a") + chunk(4, "b"), {"ab"}},
      {"unknown type skipped", chunk(9, "odd") + chunk(1, "ok"), {"ok"}},
      {"zeroed tail of a block", chunk(1, "one") + std::string(20, '\0'), {"one"}},
      {"empty full record", chunk(1, ""), {""}},
      {"length past the block end", chunk(1, "a") + chunk(1, "b").substr(0, 4) + "\xff\xff\x01" + "bbbb", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogReader r = LogReader::OfBytes(c.log);
    std::vector<std::string> got;
    for (;;) {
      auto rec = r.Next();
      ASSERT_TRUE(rec.has_value());
      if (!*rec) break;
      got.emplace_back(**rec);
    }
    EXPECT_EQ(got, c.records);
  }
}

TEST(LogReader, SkipsTheBlockTrailerAndGivesReadErrors) {
  // A chunk that ends 3 bytes before the block's end leaves a trailer that is never a header.
  std::string first = chunk(1, std::string(kLogBlockSize - 2 * kLogHeaderSize + 4, 'p'));
  std::string log = first + std::string(kLogBlockSize - first.size(), '\0') + chunk(1, "next");
  LogReader r = LogReader::OfBytes(log);
  ASSERT_TRUE(r.Next()->has_value());
  auto second = r.Next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, "next");
  EXPECT_EQ(r.DroppedBytes(), 0u);

  int calls = 0;
  LogReader failing([&](char*, size_t) -> Result<size_t> {
    ++calls;
    return Error("read x: Input/output error");
  });
  auto rec = failing.Next();
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().Text(), "read x: Input/output error");
  EXPECT_EQ(calls, 1);
}

TEST(ScanJournal, MissingFileIsAnError) {
  testing::TempDir dir;
  auto r = ScanJournal(dir / "000001.log", [](auto, auto, auto, auto) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrKind::kNotExist));
}

}  // namespace
}  // namespace tarvik::ncm
