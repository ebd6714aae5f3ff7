/*
 * Checks the readers of an IndexedDB record from the outside in: the key prefix, the envelope
 * around a value, and the file chunk inside it. Inputs are hex literals, records built by the
 * fixture helpers, and serialized vectors loaded from a JSON file. Mostly table-driven, the tests
 * name the failing row through SCOPED_TRACE. They pin error texts as well as results, so rewording
 * a message in the reader breaks them.
 */
#include "ncm/idb.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "ncm/store_for_test.h"
#include "ncm/v8.h"

namespace tarvik::ncm {
namespace {

using fixture::Hex;

TEST(ParseKeyPrefix, ReadsIdLengthsFromTheFirstByte) {
  struct Case {
    const char* name;
    std::string key;
    bool ok;
    uint64_t db, store, index;
    size_t length;
  };
  // The first byte packs three lengths, each stored less one, in 3, 3 and 2 bits. 0x24 is 001 001
  // 00, so the ids take 2, 2 and 1 bytes and the prefix 6 with the length byte; 0xff gives 1 + 8 +
  // 8 + 4 = 21. In the first row the trailing 0x32 lies after the prefix and is not counted.
  const Case cases[] = {
      {"one byte each", Hex("00 01 02 01 32"), true, 1, 2, 1, 4},
      {"two-byte ids little-endian", Hex("24 0102 0300 01"), true, 0x0201, 3, 1, 6},
      {"longest prefix", Hex("ff") + std::string(20, '\x01'), true, 0x0101010101010101, 0x0101010101010101,
       0x01010101, 21},
      {"six-byte prefix on a five-byte key", Hex("24 0102 03 01"), false, 0, 0, 0, 0},
      {"three bytes", Hex("00 01 02"), false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseKeyPrefix(c.key);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->databaseID, c.db);
    EXPECT_EQ(p->objectStoreID, c.store);
    EXPECT_EQ(p->indexID, c.index);
    EXPECT_EQ(p->length, c.length);
  }
}

TEST(UnwrapIDBValue, PlainWrappedAndRefused) {
  struct Case {
    const char* name;
    const char* raw;
    const char* want;  // serialized value (hex) or error text
    bool ok;
  };
  // A wrapper needs a third byte, the sub-tag, after FF 11, so a value of just those two bytes
  // comes back unchanged. In "8080" both bytes have the continuation bit set, so the search for
  // the version's end runs off the input and reports the same error as a lone version.
  const Case cases[] = {
      {"plain", "01 ff0f 54", "ff0f54", true},
      {"two-byte version varint", "8101 ff0f 54", "ff0f54", true},
      {"too short to be wrapped", "01 ff11", "ff11", true},
      {"serializer version 17 header is not a wrapper", "01 ff11 ff0d 54", "ff11ff0d54", true},
      {"only a version", "01", "ncm: IDB 值只有版本号", false},
      {"empty", "", "ncm: IDB 值只有版本号", false},
      {"version never ends", "8080", "ncm: IDB 值只有版本号", false},
      {"no version tag", "01 54", "ncm: IDB 值开头不是 0xff（是 0x54）", false},
      {"moved to a blob file", "01 ff11 01 07", "ncm: 这条记录的值被挪进了外部 blob 文件，读不了", false},
      {"unknown sub-tag", "01 ff11 05 00", "ncm: 未知的 SSV 信封子标签 0x05", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scratch;
    std::string raw = Hex(c.raw);  // the result may point into it
    auto r = UnwrapIDBValue(raw, scratch);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, Hex(c.want));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  // The version-17 value reads as a plain value from its first 0xFF.
  std::string scratch;
  // After the version byte and the two headers, 6f opens an object, 22 01 61 is the one-byte
  // string "a", 49 02 is a zigzag integer 1, and 7b 01 closes the object with one property.
  std::string raw17 = Hex("01 ff11 ff0d 6f 220161 4902 7b01");
  auto v17 = UnwrapIDBValue(raw17, scratch);
  ASSERT_TRUE(v17.has_value());
  EXPECT_EQ(Show(*V8Parse(*v17)), R"({"a":1})");
}

TEST(UnwrapIDBValue, ExpandsSnappyIntoTheReusedScratch) {
  std::string v8 = fixture::V8Chunk("f", std::string(100000, 'q'), 0);
  std::string scratch;
  auto r = UnwrapIDBValue(fixture::IdbValue(v8, fixture::Wrap::kSnappy), scratch);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, Hex("ff14") + v8);
  // The result must view scratch, because the record passed in was a temporary that is already
  // destroyed.
  EXPECT_EQ(r->data(), scratch.data());
  size_t big = scratch.capacity();
  // This call overwrites scratch, so r must not be read after it.
  auto small = UnwrapIDBValue(fixture::IdbValue("T", fixture::Wrap::kSnappy), scratch);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, Hex("ff14") + "T");
  EXPECT_EQ(scratch.capacity(), big);  // no new allocation for a smaller output
}

// A declared length is checked before anything is allocated: more than 22 times the input or more than
// 64 MiB is refused, as is data that does not decode to the declared length.
TEST(UnwrapIDBValue, RefusesForgedSnappyLengths) {
  std::string packed;
  std::string text(5000, 'z');
  snappy::Compress(text.data(), text.size(), &packed);
  // The flipped bits and the cut tail both lie behind the length header, so the declared 5000
  // stays readable while the data no longer matches it.
  std::string corruptData = packed;
  corruptData[corruptData.size() / 2] ^= 0x55;
  corruptData.resize(corruptData.size() - 3);
  struct Case {
    const char* name;
    std::string body;  // after FF 11 02
    const char* prefix;
  };
  // Each limit is hit on its own. The first body is 6 bytes, which allows 6 * 22 = 132, far below
  // 1048576. The second has 4 MiB of padding so that its ratio passes, leaving only the 64 MiB
  // limit, exceeded by one byte, to refuse it.
  const Case cases[] = {
      {"over 22 times the input", fixture::Varint(1 << 20) + "abc", "ncm: snappy 解压失败: 声明的解压长度 1048576"},
      {"over 64 MiB", fixture::Varint((64u << 20) + 1) + std::string(4u << 20, '\0'),
       "ncm: snappy 解压失败: 声明的解压长度 67108865"},
      {"length varint cut off", Hex("ffff"), "ncm: snappy 解压失败: "},
      {"damaged data", corruptData, "ncm: snappy 解压失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scratch;
    auto r = UnwrapIDBValue(Hex("01 ff1102") + c.body, scratch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << r.error().Text();
    EXPECT_TRUE(r.error().Is(ErrKind::kCorrupt));
    // The smaller forged length is exactly 1 MiB, so a buffer sized from either one would fail
    // here.
    EXPECT_LT(scratch.capacity(), 1u << 20);
  }
}

TEST(ParseFileChunk, ReadsChunksNodeWrote) {
  auto cases = boost::json::parse(fixture::ReadBytes(fixture::TestdataPath("v8_vectors.json"))).at("cases").as_array();
  // An unknown vector name is recorded as a test failure here, so a renamed vector is reported by
  // its name.
  auto vector = [&](std::string_view name) {
    for (const auto& c : cases) {
      if (c.at("name").as_string() == name) return Hex(c.at("hex").as_string());
    }
    ADD_FAILURE() << name;
    return std::string();
  };
  struct Case {
    const char* vector;
    const char* fileName;
    int64_t offset;
    const char* text;
  };
  // The last offset is 2 to the power 31, one more than a signed 32-bit integer holds, so an
  // offset narrowed to 32 bits would show up.
  const Case want[] = {
      {"chunk_int_offset", "webdata\\file\\lastTimePlayingList", 0, "{\"list\":["},
      {"chunk_double_offset", "webdata\\file\\lastTimePlayingList", 1, "晴天]}"},  // 1.5 cut toward zero
      {"chunk_two_byte_name", "队列", 2147483648, "x"},
  };
  for (const auto& c : want) {
    SCOPED_TRACE(c.vector);
    auto r = ParseFileChunk(fixture::IdbValue(vector(c.vector)));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->fileName, c.fileName);
    EXPECT_EQ((*r)->offset, c.offset);
    EXPECT_EQ((*r)->text, c.text);
  }
}

TEST(ParseFileChunk, OtherShapesAreNoChunk) {
  // Builds an object from already serialized name and value pairs; n is the property count written
  // after the closing brace and has to match props.
  auto obj = [](std::string props, int n) { return fixture::IdbValue(Hex("ff0f 6f") + props + "{" + fixture::Varint(n)); };
  std::string name = fixture::V8String("fileName") + fixture::V8String("f");
  std::string value = fixture::V8String("value") + fixture::V8String("t");
  // A double is the tag N followed by its eight bytes, copied as they lie in memory.
  auto offset = [](double d) {
    char b[8];
    std::memcpy(b, &d, 8);
    return fixture::V8String("offset") + "N" + std::string(b, 8);
  };
  struct Case {
    const char* name;
    std::string raw;
    bool chunk;
    int64_t offset;
  };
  // Rounding down would turn -2.7 into -3, so that row tells truncation from floor. 1e19 is above
  // the int64 maximum of about 9.22e18, and NaN fails each range comparison.
  const Case cases[] = {
      {"negative fraction cut toward zero", obj(name + value + offset(-2.7), 3), true, -2},
      {"offset as a whole double", obj(name + value + offset(1.0), 3), true, 1},
      {"no offset", obj(name + value, 2), false, 0},
      {"offset is a string", obj(name + value + fixture::V8String("offset") + fixture::V8String("1"), 3), false, 0},
      {"offset is NaN", obj(name + value + offset(std::numeric_limits<double>::quiet_NaN()), 3), false, 0},
      {"offset beyond int64", obj(name + value + offset(1e19), 3), false, 0},
      {"value is not a string", obj(name + fixture::V8String("value") + "T" + offset(0), 3), false, 0},
      {"not an object", fixture::IdbValue(Hex("ff0f") + fixture::V8String("fileName")), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseFileChunk(c.raw);
    // The outer result must succeed even where no chunk is expected: a readable value of another
    // shape is not an error.
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->has_value(), c.chunk);
    if (c.chunk) {
      EXPECT_EQ((*r)->offset, c.offset);
    }
  }
  // Unreadable data, by contrast, is an error. The fixture puts its own two-byte header before
  // ff0f, which places the unknown tag 0x3b at offset 4.
  auto bad = ParseFileChunk(fixture::IdbValue(Hex("ff0f 3b")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "ncm: 未知的 V8 标签 0x3b（偏移 4）");
}

}  // namespace
}  // namespace tarvik::ncm
