#include "ncm/v8.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "ncm/store_for_test.h"

namespace tarvik::ncm {
namespace {

using fixture::Hex;

// Every vector that Node's v8.serialize wrote (tools/ncm_v8_vectors.js) reads back as the value or the
// error recorded beside it.
TEST(V8Parse, ReadsWhatNodeWrites) {
  std::string text = fixture::ReadBytes(fixture::TestdataPath("v8_vectors.json"));
  ASSERT_FALSE(text.empty());
  auto cases = boost::json::parse(text).at("cases").as_array();
  ASSERT_GE(cases.size(), 30u);
  for (const auto& c : cases) {
    const auto& o = c.as_object();
    SCOPED_TRACE(std::string(o.at("name").as_string()));
    auto doc = V8Parse(Hex(o.at("hex").as_string()));
    if (o.contains("error")) {
      ASSERT_FALSE(doc.has_value()) << Show(*doc);
      EXPECT_EQ(doc.error().Text(), o.at("error").as_string());
      EXPECT_TRUE(doc.error().Is(ErrKind::kCorrupt));
    } else {
      ASSERT_TRUE(doc.has_value()) << doc.error().Text();
      EXPECT_EQ(Show(*doc), o.at("expect").as_string());
    }
  }
}

// Bytes Node never writes: legacy and rare tags, every error text, the varint limits.
TEST(V8Parse, HandWrittenCases) {
  struct Case {
    const char* name;
    const char* hex;
    const char* expect;  // Show() of the value, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"object with one-byte key", "ff0f 6f 220161 4902 7b01", R"({"a":1})", true},
      {"version, trailer and padding first", "ff0f fe 000000000000000000000000 00 00 ff0d 54", "true", true},
      {"two-byte pair", "63 04 3dd800de", "\"\xF0\x9F\x98\x80\"", true},
      {"two-byte lone high surrogate", "63 02 3dd8", "\"\xEF\xBF\xBD\"", true},
      {"two-byte odd last byte dropped", "63 03 410042", "\"A\"", true},
      {"utf-8 string taken as is", "53 03 e4b8ad", "\"\xE4\xB8\xAD\"", true},
      {"unsigned 32-bit integer", "55 ffffffff0f", "4294967295", true},
      {"dense array with a hole", "41 03 4902 2d 4906 24 00 03", "[1,null,3]", true},
      {"dense array extra property, key unchecked", "41 01 30 54 46 24 01 01", "[null]", true},
      {"sparse array", "61 05 4908 2201 78 40 01 05", R"({"4":"x"})", true},
      {"double key", "6f 4e 000000000000f83f 54 7b01", R"({"1.5":true})", true},
      {"duplicate key replaces", "6f 220161 4902 220161 4904 7b02", R"({"a":2})", true},
      {"back-reference to the open object", "6f 220173 5e00 7b01", R"(&1{"s":*1})", true},
      {"date", "44 0000000000408f40", "1000", true},
      {"trailing bytes ignored", "54 ff ff", "true", true},
      {"nine 0x80 bytes then 01 is 2^63", "55 80808080808080808001", "-9223372036854775808", true},
      {"back-reference out of range", "41 02 6f 7b00 5e02 24 00 02", "ncm: 对象引用 2 越界（已知 2 个）", false},
      {"back-reference with nothing known", "5e00", "ncm: 对象引用 0 越界（已知 0 个）", false},
      {"ten varint bytes with the top bit", "55 80808080808080808080", "ncm: varint 过长", false},
      {"map tag", "ff0f 3b", "ncm: 未知的 V8 标签 0x3b（偏移 2）", false},
      {"empty input", "", "ncm: V8 数据被截断", false},
      {"only headers", "ff0f 00", "ncm: V8 数据被截断", false},
      {"short trailer", "fe 0000", "ncm: V8 数据被截断", false},
      {"string cut short", "22 05 6162", "ncm: V8 数据被截断", false},
      {"string length beyond int64", "22 ffffffffffffffffff01", "ncm: V8 数据被截断", false},
      {"double cut short", "4e 0000", "ncm: V8 数据被截断", false},
      {"object without end", "6f 220161 4902", "ncm: V8 数据被截断", false},
      {"object end without count", "6f 7b", "ncm: V8 数据被截断", false},
      {"varint cut short", "49 80", "ncm: V8 数据被截断", false},
      {"dense array longer than input", "41 0a 30", "ncm: 数组长度 10 超过剩余字节数", false},
      {"huge dense array", "41 ffffffffffffffffff01", "ncm: 数组长度 18446744073709551615 超过剩余字节数", false},
      {"null key", "6f 30 54 7b01", "ncm: 属性名不是字符串或数字（null）", false},
      {"object as key", "6f 6f 7b00 54 7b01", "ncm: 属性名不是字符串或数字（object）", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = V8Parse(Hex(c.hex));
    if (c.ok) {
      ASSERT_TRUE(doc.has_value()) << doc.error().Text();
      EXPECT_EQ(Show(*doc), c.expect);
    } else {
      ASSERT_FALSE(doc.has_value()) << Show(*doc);
      EXPECT_EQ(doc.error().Text(), c.expect);
    }
  }
}

TEST(V8Parse, KeepsIntegersAndNumbersApart) {
  auto doc = V8Parse(Hex("41 03 4902 4e000000000000f03f 44000000000000f03f 24 00 03"));
  ASSERT_TRUE(doc.has_value());
  const V8Array* a = doc->ArrayOf(doc->Root());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((*a)[0].Kind(), V8Kind::kInt);
  EXPECT_EQ((*a)[1].Kind(), V8Kind::kNumber);
  EXPECT_EQ((*a)[2].Kind(), V8Kind::kNumber);
}

// The depth rule counts containers: 65 nested objects are read, and so is the innermost object's
// property when it is a scalar only up to that level.
TEST(V8Parse, NestingLimitIsSixtyFiveLevels) {
  auto nest = [](int levels, std::string inner) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "6f" "220161";
    s += inner;
    for (int i = 0; i < levels; ++i) s += "7b01";
    return Hex(s);
  };
  EXPECT_TRUE(V8Parse(nest(64, "6f7b00")).has_value());   // 65 objects
  EXPECT_FALSE(V8Parse(nest(65, "6f7b00")).has_value());  // 66 objects
  EXPECT_TRUE(V8Parse(nest(64, "54")).has_value());       // a scalar at depth 64
  auto deep = V8Parse(nest(65, "54"));                    // a scalar at depth 65
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "ncm: V8 嵌套过深");
}

// Cycles own nothing: a self-containing object can be copied, compared, printed and destroyed, and a
// document whose sharing would expand to 2^40 leaves prints and compares in linear time.
TEST(V8Doc, CyclesAndSharingStayFinite) {
  auto cyc = V8Parse(Hex("6f 220161 41 02 5e00 5e01 24 00 02 7b01"));  // o = {a: [o, a]}
  ASSERT_TRUE(cyc.has_value());
  EXPECT_EQ(Show(*cyc), R"(&1{"a":&2[*1,*2]})");
  V8Doc copy = *cyc;
  EXPECT_TRUE(copy == *cyc);
  EXPECT_EQ(Show(copy), Show(*cyc));

  // Forty levels of [x, x]: array i holds array i + 1 twice, the second time by reference.
  std::string dag;
  for (int i = 0; i < 40; ++i) dag += "41 02";
  dag += "30 30 24 00 02";
  for (int i = 38; i >= 0; --i) dag += fmt::format("5e {:02x} 24 00 02", i + 1);
  auto doc = V8Parse(Hex(dag));
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(doc->Containers(), 40u);
  EXPECT_LT(Show(*doc).size(), 40u * 12);
  V8Doc other = *doc;
  EXPECT_TRUE(other == *doc);
}

// Equality includes sharing: [x, x] differs from [x, y] even when x and y look alike.
TEST(V8Doc, EqualityComparesSharing) {
  auto shared = V8Parse(Hex("41 02 6f 7b00 5e01 24 00 02"));
  auto separate = V8Parse(Hex("41 02 6f 7b00 6f 7b00 24 00 02"));
  ASSERT_TRUE(shared.has_value() && separate.has_value());
  EXPECT_FALSE(*shared == *separate);
  EXPECT_TRUE(*separate == *V8Parse(Hex("41 02 6f 7b00 6f 7b00 24 00 02")));
  auto other = V8Parse(Hex("41 02 6f 7b00 6f 220161 30 7b01 24 00 02"));
  EXPECT_FALSE(*separate == *other);
}

TEST(JSNumberText, PrintsLikeJavaScript) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {
      {1, "1"}, {-1.5, "-1.5"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"}, {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {-0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSNumberText(c.d), c.text) << c.text;
}

TEST(Utf16LE, EncodesPairsAndRepairsBadBytes) {
  EXPECT_EQ(Utf16LE("A中"), Hex("4100 2d4e"));
  EXPECT_EQ(Utf16LE("\xF0\x9F\x98\x80"), Hex("3dd8 00de"));
  EXPECT_EQ(Utf16LE("\xFF"), Hex("fdff"));
  auto back = V8Parse("c\x06" + Utf16LE("A中\xF0\x9F\x98\x80").substr(0, 6));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Root().AsString(), "A中\xEF\xBF\xBD");  // the pair's high half alone
}

}  // namespace
}  // namespace tarvik::ncm
