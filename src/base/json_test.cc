/*
 * Checks the JSON writer and reader by running small record types through them and comparing exact
 * text, decoded fields or error messages. Each record names its JSON keys in a JsonFields
 * overload, which both directions share, so the tuple there fixes key order, omission rules and
 * key matching. The write tests go from numbers and strings up to whole records and the indented
 * form. The read tests start from text and cover key matching, merging, type checks and string
 * repair, then input that arrives in pieces through a reader callback.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tarvik::json {
namespace {

// Small nested record. Its two plain fields let the read tests tell merging from replacement: if
// one survives while the other is set, the decoder merged.
struct Inner {
  std::string name;
  int64_t n = 0;
};
// The unnamed pointer is never read; its type alone selects the overload. The order in the tuple
// is the order of the keys in the output.
constexpr auto JsonFields(const Inner*) { return std::tuple{F("name", &Inner::name), F("n", &Inner::n)}; }

// Holds several kinds of member twice, once plain and once with an Omit name, so that one empty
// value shows both the default and the omitting behaviour.
struct Sample {
  int64_t id = 0;
  std::string note;
  bool flag = false;
  std::optional<double> opt;
  std::optional<double> optOmit;
  std::vector<int64_t> list;
  std::vector<int64_t> listOmit;
  std::vector<std::string> always;
  std::map<std::string, int64_t> dict;
  std::map<std::string, int64_t> dictOmit;
  Inner inner;
  std::optional<Inner> maybe;
  std::optional<std::vector<int64_t>> nullable;
  Bytes blob;
};
// An empty list is written as null by default, as [] with kEmptyArray, and not at all with
// kOmitEmpty. An unset optional loses its key even without a flag (opt, maybe); kNullWhenAbsent
// keeps the key and writes null. On nullable the two flags combine: unset gives null, set but
// empty gives [].
constexpr auto JsonFields(const Sample*) {
  return std::tuple{F("id", &Sample::id),
                    F("note", &Sample::note, kOmitEmpty),
                    F("flag", &Sample::flag, kOmitEmpty),
                    F("opt", &Sample::opt),
                    F("optOmit", &Sample::optOmit, kOmitEmpty),
                    F("list", &Sample::list),
                    F("listOmit", &Sample::listOmit, kOmitEmpty),
                    F("always", &Sample::always, kEmptyArray),
                    F("dict", &Sample::dict),
                    F("dictOmit", &Sample::dictOmit, kOmitEmpty),
                    F("inner", &Sample::inner),
                    F("maybe", &Sample::maybe),
                    F("nullable", &Sample::nullable, kNullWhenAbsent | kEmptyArray),
                    F("blob", &Sample::blob)};
}

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. After a
// failure the caller goes on with an empty string, and its own comparison normally fails too.
std::string mustMarshal(const auto& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : "";
}

// Pins where the notation changes: magnitudes from 1e-6 up to but not including 1e21 are written
// in plain decimals, others with an exponent. So 1e-6 gives 0.000001 while 9.99e-7 keeps its
// exponent, and 1e20 is spelled out while 1e21 becomes 1e+21. Negative zero keeps its sign.
TEST(JsonWrite, Numbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {12.5, "12.5"},
      {-1.5, "-1.5"},
      {1.0 / 3, "0.3333333333333333"},
      {100.0 / 3, "33.333333333333336"},
      {1e-6, "0.000001"},
      {2.5e-5, "0.000025"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2e22, "-2e+22"},
      {1e-7, "1e-7"},
      {1.23e-7, "1.23e-7"},
      {9.99e-7, "9.99e-7"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(mustMarshal(c.v), c.want);
  }
  // JSON has no spelling for NaN or infinity. The append must fail and leave the buffer exactly as
  // it was, so the x already there has to survive alone.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string out = "x";
    EXPECT_FALSE(AppendDouble(out, bad).has_value());
    EXPECT_EQ(out, "x");
  }
  // Neither limit may take a detour through double: the unsigned maximum is 2^64 - 1, which a
  // double would round to 18446744073709551616.
  EXPECT_EQ(mustMarshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(mustMarshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

// One bad number deep in a value must fail the whole encoding rather than turn into null or a gap.
TEST(JsonWrite, NonFiniteFailsWholeEncoding) {
  Sample s;
  s.opt = std::nan("");
  auto r = Marshal(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  // The 1 comes before the infinity, so the failure is found after a good element. Nothing of the
  // started array may stay behind in the buffer.
  std::string out = "keep";
  EXPECT_FALSE(AppendValue(out, std::vector<double>{1, -HUGE_VAL}).has_value());
  EXPECT_EQ(out, "keep");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    // A std::string with an explicit length, because one case contains a NUL byte that would end a
    // C string early.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain / \x7f", R"("plain / )"
                       "\x7f"
                       R"(")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1b\x1f\0", 4), R"("\u0001\u001b\u001f\u0000")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2027\u2028\u2029", "\"\u2027\\u2028\\u2029\""},
      {"中文 😀 \uFFFD", "\"中文 😀 \uFFFD\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong
      {"\xe2\x82"
       "a",
       R"("\ufffd\ufffda")"},                                 // cut sequence
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Compares the whole output, so a key that should be missing is checked as strictly as one that
// should be there.
TEST(JsonWrite, PresenceRules) {
  Sample full;
  full.id = 7;
  full.note = "n";
  full.flag = true;
  // A set optional holding zero is not empty: both opt and optOmit must appear with the value 0,
  // although optOmit carries kOmitEmpty.
  full.opt = 0;
  full.optOmit = 0;
  full.list = {1, 2};
  full.listOmit = {3};
  full.always = {"x"};
  // Given out of order on purpose. Keys come out in byte order, so capitals precede small letters
  // and é, whose first UTF-8 byte is 0xC3, comes last: B, Z, a, b, é.
  full.dict = {{"b", 1}, {"é", 2}, {"Z", 3}, {"a", 4}, {"B", 5}};
  full.dictOmit = {{"k", 0}};
  full.inner = {"in", -1};
  full.maybe = Inner{"m", 2};
  full.nullable = std::vector<int64_t>{};
  // These bytes encode to aGk/Pg==, which shows both the standard base64 alphabet (the slash) and
  // the padding.
  full.blob.data = "hi?>";
  Sample nullableFilled;
  nullableFilled.nullable = std::vector<int64_t>{4};
  struct Case {
    const char* name;
    Sample v;
    const char* want;
  } cases[] = {
      {"empty", Sample{},
       R"({"id":0,"list":null,"always":[],"dict":{},"inner":{"name":"","n":0},"nullable":null,"blob":null})"},
      {"full", full,
       R"({"id":7,"note":"n","flag":true,"opt":0,"optOmit":0,"list":[1,2],"listOmit":[3],"always":["x"],)"
       R"("dict":{"B":5,"Z":3,"a":4,"b":1,"é":2},"dictOmit":{"k":0},"inner":{"name":"in","n":-1},)"
       R"("maybe":{"name":"m","n":2},"nullable":[],"blob":"aGk/Pg=="})"},
      {"nullable list", nullableFilled,
       R"({"id":0,"list":null,"always":[],"dict":{},"inner":{"name":"","n":0},"nullable":[4],"blob":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mustMarshal(c.v), c.want);
  }
}

// Field flags do not apply here. An empty vector is therefore null, and an unset optional is null
// as well, since at the top level there is no key to leave out.
TEST(JsonWrite, TopLevelValues) {
  EXPECT_EQ(mustMarshal(std::map<std::string, bool>{{"ok", true}}), R"({"ok":true})");
  EXPECT_EQ(mustMarshal(std::map<std::string, int64_t>{{"b", 120}, {"a", -1}}), R"({"a":-1,"b":120})");
  EXPECT_EQ(mustMarshal(std::vector<std::string>{}), "null");
  EXPECT_EQ(mustMarshal(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(mustMarshal(std::string("x")), R"("x")");
  EXPECT_EQ(mustMarshal(std::optional<int64_t>{}), "null");
}

struct AgentFile {
  std::string token;
  Bytes certPEM;
  Bytes keyPEM;
};
// The keys differ from the member names in case, which shows that output takes the string given to
// F and not the C++ name.
constexpr auto JsonFields(const AgentFile*) {
  return std::tuple{F("token", &AgentFile::token), F("CertPEM", &AgentFile::certPEM),
                    F("KeyPEM", &AgentFile::keyPEM)};
}

// Nesting adds two spaces per level, empty containers stay on one line as [] or {}, and no line
// feed follows the closing brace.
TEST(JsonWrite, Indented) {
  auto agent = MarshalIndent(AgentFile{"AbC", {}, {}});
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(*agent, "{\n  \"token\": \"AbC\",\n  \"CertPEM\": null,\n  \"KeyPEM\": null\n}");

  Sample s;
  s.list = {1, 2};
  // A set optional is written in full even when the record inside holds only defaults; compare the
  // unset one, whose key vanishes.
  s.maybe = Inner{};
  auto nested = MarshalIndent(s);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, R"({
  "id": 0,
  "list": [
    1,
    2
  ],
  "always": [],
  "dict": {},
  "inner": {
    "name": "",
    "n": 0
  },
  "maybe": {
    "name": "",
    "n": 0
  },
  "nullable": null,
  "blob": null
})");
  // Decoding reads the indented form back.
  AgentFile back;
  ASSERT_TRUE(Unmarshal(*agent, back).has_value());
  EXPECT_EQ(back.token, "AbC");
  EXPECT_FALSE(back.certPEM.data.has_value());
}

// --- Reading -------------------------------------------------------------------------------------

struct Keys {
  std::string group;
  std::string sky;
  std::string key;
  // This pair differs only in case, so an input key can match one exactly and the other by
  // folding. Their order in JsonFields decides where a key such as EXACT goes.
  std::string exact;
  std::string Exact;
};
constexpr auto JsonFields(const Keys*) {
  return std::tuple{F("group", &Keys::group), F("sky", &Keys::sky), F("key", &Keys::key),
                    F("exact", &Keys::exact), F("Exact", &Keys::Exact)};
}

// An exact match is preferred when choosing the field, but among input keys that reach the same
// field the last one wins: group followed by Group leaves G. Folding goes beyond ASCII, with
// U+017F matching s and the Kelvin sign U+212A matching k. Unknown keys are skipped with their
// contents, so a nested group does not reach the outer field.
TEST(JsonRead, KeyMatching) {
  struct Case {
    const char* in;
    const char* group;
    const char* sky;
    const char* key;
    const char* exact;
    const char* Exact;
  } cases[] = {
      {R"({"GROUP":"a"})", "a", "", "", "", ""},
      {R"({"group":"g","Group":"G"})", "G", "", "", "", ""},
      {R"({"Group":"G","group":"g"})", "g", "", "", "", ""},
      {"{\"\u017FKY\":\"s\",\"\u212Aey\":\"k\"}", "", "s", "k", "", ""},
      {R"({"Exact":"E","exact":"e"})", "", "", "", "e", "E"},
      {R"({"EXACT":"x"})", "", "", "", "x", ""},  // folded match goes to the first declared field
      {R"({"groups":"no","other":{"group":"deep"}})", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Keys k;
    auto r = Unmarshal(c.in, k);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(k.group, c.group);
    EXPECT_EQ(k.sky, c.sky);
    EXPECT_EQ(k.key, c.key);
    EXPECT_EQ(k.exact, c.exact);
    EXPECT_EQ(k.Exact, c.Exact);
  }
}

// Null clears an optional and a Bytes member but leaves the integer and the vector as they were. A
// repeated key for a record merges: the second inner sets n to 2 and keeps the name a, and the set
// optional maybe behaves the same way.
TEST(JsonRead, MergeNullAndMissing) {
  Sample s;
  s.id = 5;
  s.note = "keep";
  s.opt = 1;
  s.list = {9};
  s.blob.data = "x";
  auto r = Unmarshal(R"({"id":null,"opt":null,"list":null,"blob":null,"unknown":[{"a":[1,null]}],)"
                     R"("inner":{"name":"a","zz":{}},"inner":{"n":2},"maybe":{"n":1},"maybe":{"name":"m"}})",
                     s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(s.id, 5);
  EXPECT_EQ(s.note, "keep");
  EXPECT_FALSE(s.opt.has_value());
  EXPECT_EQ(s.list, std::vector<int64_t>{9});
  EXPECT_FALSE(s.blob.data.has_value());
  EXPECT_EQ(s.inner.name, "a");
  EXPECT_EQ(s.inner.n, 2);
  ASSERT_TRUE(s.maybe.has_value());
  EXPECT_EQ(s.maybe->name, "m");
  EXPECT_EQ(s.maybe->n, 1);

  Sample whole;
  whole.id = 3;
  // A top-level null, with blanks around it, succeeds and changes nothing.
  ASSERT_TRUE(Unmarshal(" null ", whole).has_value());
  EXPECT_EQ(whole.id, 3);
}

// A record with a fixed-size array member.
struct Triple {
  std::array<double, 3> load{};
};
constexpr auto JsonFields(const Triple*) { return std::tuple{F("load", &Triple::load)}; }

// An array replaces the old contents of a vector instead of appending, so {1, 2, 3} becomes {4}.
// For a repeated dict key the last value stays.
TEST(JsonRead, ContainersAndBytes) {
  Sample s;
  s.list = {1, 2, 3};
  auto r = Unmarshal(R"({"list":[4],"dict":{"b":1,"a":2,"b":3},"always":["x","y"],"nullable":[],)"
                     R"("blob":"aGk/Pg=="})",
                     s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(s.list, std::vector<int64_t>{4});
  EXPECT_EQ(s.dict, (std::map<std::string, int64_t>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(s.always, (std::vector<std::string>{"x", "y"}));
  // An empty array sets the optional, which keeps it distinct from null or a missing key.
  ASSERT_TRUE(s.nullable.has_value());
  EXPECT_TRUE(s.nullable->empty());
  EXPECT_EQ(s.blob.data, "hi?>");

  // A repeated map entry replaces the earlier one instead of merging into it.
  std::map<std::string, Inner> m;
  ASSERT_TRUE(Unmarshal(R"({"p":{"name":"a"},"p":{"n":1}})", m).has_value());
  EXPECT_EQ(m["p"].name, "");
  // Also proves that the entry was decoded: operator[] would create a missing one with n equal to
  // 0.
  EXPECT_EQ(m["p"].n, 1);

  // Fixed-size arrays: extra elements ignored, missing ones zero.
  Triple h;
  // Starting from nines shows that the missing elements are really overwritten with zero rather
  // than left alone.
  h.load = {9, 9, 9};
  ASSERT_TRUE(Unmarshal(R"({"load":[1.5]})", h).has_value());
  EXPECT_EQ(h.load, (std::array<double, 3>{1.5, 0, 0}));
  ASSERT_TRUE(Unmarshal(R"({"load":[1,2,3,4]})", h).has_value());
  EXPECT_EQ(h.load, (std::array<double, 3>{1, 2, 3}));
}

struct Numbers {
  int64_t i = 0;
  uint64_t u = 0;
  int32_t i32 = 0;
  double d = 0;
  std::string s;
  bool b = false;
  Inner rec;
  std::vector<int64_t> list;
  Bytes blob;
};
constexpr auto JsonFields(const Numbers*) {
  return std::tuple{F("i", &Numbers::i),     F("u", &Numbers::u),       F("i32", &Numbers::i32),
                    F("d", &Numbers::d),     F("s", &Numbers::s),       F("b", &Numbers::b),
                    F("rec", &Numbers::rec), F("list", &Numbers::list), F("blob", &Numbers::blob)};
}

// Integer fields take only integer literals within range, so 1.0 and 1e2 fail although their
// values are whole. 18446744073709551616 is 2^64: one too large for u, yet fine for the double d.
// Strings are not converted to numbers, nor 0 to a bool, and base64 without its padding is
// refused.
TEST(JsonRead, Types) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {R"({"i":-9223372036854775808,"u":18446744073709551615,"i32":-2147483648})", true},
      {R"({"i":-0,"d":1e2,"s":"","b":false,"rec":{},"list":[]})", true},
      {R"({"d":18446744073709551616})", true},
      {R"({"i":"1"})", false},
      {R"({"i":1.0})", false},
      {R"({"i":1e2})", false},
      {R"({"i":9223372036854775808})", false},
      {R"({"u":-1})", false},
      {R"({"u":18446744073709551616})", false},
      {R"({"i32":2147483648})", false},
      {R"({"i":true})", false},
      {R"({"d":"1"})", false},
      {R"({"d":1e400})", false},
      {R"({"s":1})", false},
      {R"({"b":0})", false},
      {R"({"rec":[]})", false},
      {R"({"list":{}})", false},
      {R"({"list":[1,"2"]})", false},
      {R"({"blob":"aGk/Pg"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Numbers n;
    EXPECT_EQ(Unmarshal(c.in, n).has_value(), c.ok);
  }
  // Errors give the path to the failing value, with dots between records and zero-based indexes
  // for arrays: 2.5 is the second element, hence list[1]. A rejected number is quoted in the
  // message, while a string is named only by its kind.
  Numbers n;
  auto r = Unmarshal(R"({"rec":{"n":"x"}})", n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(json: cannot unmarshal string into field "rec.n" of type int64)");
  r = Unmarshal(R"({"list":[1,2.5]})", n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(json: cannot unmarshal number 2.5 into field "list[1]" of type int64)");
}

// Random bit patterns spread over the whole exponent range, subnormals included, and the fixed
// seed makes a failure repeatable.
TEST(JsonRead, NumbersRoundTripExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and infinity have no JSON form, so mustMarshal would report a failure for them.
    if (!std::isfinite(v)) continue;
    std::string text = mustMarshal(v);
    double back = 0;
    ASSERT_TRUE(Unmarshal(text, back).has_value()) << text;
    // Compares bits, since == would accept 0 in place of -0.
    ASSERT_EQ(std::memcmp(&v, &back, sizeof v), 0) << text;
  }
  // Underflow is accepted and keeps the sign, unlike the overflow 1e400, which Types expects to
  // fail. Starting at 1 shows that the value was written.
  double tiny = 1;
  ASSERT_TRUE(Unmarshal("-1e-400", tiny).has_value());
  EXPECT_TRUE(tiny == 0 && std::signbit(tiny));
}

// A high and a low surrogate escape join into one character: d83d and de00 give U+1F600. A
// surrogate without its partner becomes U+FFFD, and the escape after it is still read on its own,
// so d800 d83d de00 yields U+FFFD and then the full pair. An escaped backslash before ud800 starts
// no escape.
TEST(JsonRead, Strings) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t\u00e9\u4e2d")", "a\"\\/\b\f\n\r\t\u00e9\u4e2d"},
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\udc00\ud800x")", "\uFFFD\uFFFDx"},
      {R"("\ud800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string s;
    auto r = Unmarshal(c.in, s);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(s, c.want);
  }
  // Keys are repaired the same way.
  std::map<std::string, int64_t> m;
  ASSERT_TRUE(Unmarshal("{\"k\xff\":1}", m).has_value());
  EXPECT_EQ(m.count("k\uFFFD"), 1u);
}

// Unmarshal allows only JSON whitespace after the value, while UnmarshalFirst stops at its end and
// ignores what follows. Form feed is not JSON whitespace, so after the object it fails only the
// first of them, and before it both.
TEST(JsonRead, WholeTextAndFirstValue) {
  struct Case {
    std::string in;
    bool whole;  // Unmarshal accepts it
    bool first;  // UnmarshalFirst accepts it
  } cases[] = {
      {R"({"group":"a"})", true, true},
      {" \t\r\n{\"group\":\"a\"} \t\r\n", true, true},
      {R"({"Group":"a"} trailing junk)", false, true},
      {R"({"group":"a"}{"group":"b"})", false, true},
      {"{\"group\":\"a\"}\f", false, true},
      {"", false, false},
      {"   ", false, false},
      {R"({"group":"a")", false, false},
      {R"({"group":)", false, false},
      {R"({"group":"a",})", false, false},
      {"\f{}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Keys k;
    EXPECT_EQ(Unmarshal(c.in, k).has_value(), c.whole);
    // A record of its own, so that the group found below can only come from UnmarshalFirst.
    Keys f;
    EXPECT_EQ(UnmarshalFirst(c.in, f).has_value(), c.first);
    if (c.first) {
      EXPECT_EQ(f.group, "a");
    }
  }
}

// A reader over a fixed text that hands out at most `step` bytes per call and counts what it gave.
struct TextReader {
  std::string text;
  // The default is far above the 8192-byte limit used below, so a call is cut short only by its
  // own n or the end of the text.
  size_t step = 1 << 20;
  size_t pos = 0;
  // At the end of the text this returns 0, which tells the decoder that no more input will come.
  // With 13 bytes and a step of 5, large requests receive 5, 5, 3 and then 0.
  Result<size_t> operator()(char* buf, size_t n) {
    n = std::min({n, step, text.size() - pos});
    std::memcpy(buf, text.data() + pos, n);
    pos += n;
    return n;
  }
};

// The head takes 10 bytes and the closing quote and brace 2, so size 8190 needs 8178 fillers. The
// size must be at least 12, or the unsigned subtraction wraps.
std::string objectOfSize(size_t size) {
  std::string head = R"({"group":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// The limit is inclusive and applies to the bytes read, not to the length of the input. An object
// of exactly 8192 bytes passes and one of 8202 is cut off before its end, while 9000 blanks after
// a complete object do no harm.
TEST(JsonRead, DecodeFirstLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"8190-byte object", objectOfSize(8190), true},
      {"8192-byte object", objectOfSize(8192), true},
      {"8202-byte object", objectOfSize(8202), false},
      {"13 bytes then 9000 blanks", R"({"group":"a"})" + std::string(9000, ' '), true},
      {"trailing junk", R"({"group":"a"} trailing junk)", true},
      {"truncated", R"({"group":"a")", false},
      {"empty", "", false},
      {"bad syntax", R"({"group" "a"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextReader reader{c.text};
    Keys k;
    // Passed by reference so that pos, checked below, counts the bytes taken from this reader and
    // not from a copy.
    auto r = DecodeFirst(std::ref(reader), 8192, k);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    EXPECT_LE(reader.pos, 8192u);
  }

  // The first call delivers an unfinished object, which forces a second call, and that one fails.
  // The reader's error must come through with its prefix instead of being reported as truncated
  // JSON.
  TextReader failing{"{\"gr"};
  int calls = 0;
  Keys k;
  auto r = DecodeFirst(
      [&](char* buf, size_t n) -> Result<size_t> {
        if (calls++ == 0) return failing(buf, n);
        return Error("connection reset");
      },
      8192, k);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: read: connection reset");
}

TEST(JsonRead, DecodeFirstAcrossChunkBoundaries) {
  // Escapes cut at every possible place still decode, lone surrogates included.
  std::string text = R"({"group":"\ud83d\ude00 \ud800x\\u\u00e9","sky":"\udbff"} rest)";
  // Step 1 splits the input after every byte; the larger steps, mostly odd, shift the cuts to
  // other places within the 6-byte escapes and 12-byte pairs.
  for (size_t step : {1, 2, 3, 5, 7, 11}) {
    SCOPED_TRACE(step);
    TextReader reader{text, step};
    Keys k;
    auto r = DecodeFirst(std::ref(reader), 8192, k);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(k.group, "\U0001F600 \uFFFDx\\u\u00e9");
    EXPECT_EQ(k.sky, "\uFFFD");
  }
}

// A lenient integer that reads any number or numeric string through the hook.
struct Lenient {
  // The literal or string contents as they stood in the input, not converted to a number.
  std::string raw;
  bool isString = false;
};
// Found by the type of its second parameter, this takes over decoding for Lenient fields. An error
// returned here fails the whole Unmarshal, as the last check of DecodeHookAndValue shows with
// true.
Result<void> JsonDecode(const Value& v, Lenient& out) {
  if (!v.IsNumber() && v.kind != Value::Kind::kString) return Error("not a number");
  out.raw = v.text;
  out.isString = v.kind == Value::Kind::kString;
  return {};
}
struct WithHook {
  Lenient a;
  Lenient b;
  Value any;
};
constexpr auto JsonFields(const WithHook*) {
  return std::tuple{F("a", &WithHook::a), F("b", &WithHook::b), F("any", &WithHook::any)};
}

// Number text reaches the hook exactly as spelled, so 1.50E+2 is not normalised. A Value field
// takes in the whole subtree without any record type.
TEST(JsonRead, DecodeHookAndValue) {
  WithHook w;
  auto r = Unmarshal(R"({"a":1.50E+2,"b":"150.9","any":{"x":[true,null],"x":1}})", w);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(w.a.raw, "1.50E+2");
  EXPECT_FALSE(w.a.isString);
  EXPECT_EQ(w.b.raw, "150.9");
  EXPECT_TRUE(w.b.isString);
  ASSERT_EQ(w.any.kind, Value::Kind::kObject);
  // ASSERT rather than EXPECT, because the lines below index items and must not run on a shorter
  // list.
  ASSERT_EQ(w.any.items.size(), 2u);  // both duplicates are kept in input order
  EXPECT_EQ(w.any.items[0].key, "x");
  EXPECT_EQ(w.any.items[0].items.size(), 2u);
  EXPECT_EQ(w.any.items[1].intValue, 1);
  EXPECT_FALSE(Unmarshal(R"({"a":true})", w).has_value());
}

}  // namespace
}  // namespace tarvik::json
