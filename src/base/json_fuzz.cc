// Fuzz entry point for the JSON reader that request bodies go through. Each input is decoded twice, as a
// whole text and through DecodeFirst in small chunks (which must agree: chunk edges cut escapes and UTF-8
// sequences), and every record that decodes must survive encode → decode → encode unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace {

using namespace tarvik;
using namespace tarvik::json;

struct Item {
  std::string name;
  std::optional<int64_t> n;
  bool operator==(const Item&) const = default;
};
constexpr auto JsonFields(const Item*) { return std::tuple{F("name", &Item::name), F("n", &Item::n)}; }

// A request body with one member of each kind the reader knows.
struct Body {
  std::string text;
  bool flag = false;
  int64_t count = 0;
  uint32_t small = 0;
  int8_t tiny = 0;
  double ratio = 0;
  std::optional<std::string> maybe;
  std::vector<int64_t> ids;
  std::optional<std::vector<double>> nullable;
  std::array<double, 3> load{};
  std::map<std::string, Item> byName;
  Item item;
  std::vector<Item> items;
  Bytes blob;
  bool operator==(const Body& o) const {
    return std::tie(text, flag, count, small, tiny, ratio, maybe, ids, nullable, load, byName, item, items) ==
               std::tie(o.text, o.flag, o.count, o.small, o.tiny, o.ratio, o.maybe, o.ids, o.nullable, o.load,
                        o.byName, o.item, o.items) &&
           blob.data == o.blob.data;
  }
};
constexpr auto JsonFields(const Body*) {
  return std::tuple{F("text", &Body::text, kOmitEmpty),
                    F("flag", &Body::flag),
                    F("count", &Body::count),
                    F("small", &Body::small),
                    F("tiny", &Body::tiny, kOmitEmpty),
                    F("ratio", &Body::ratio),
                    F("maybe", &Body::maybe),
                    F("ids", &Body::ids, kOmitEmpty),
                    F("nullable", &Body::nullable, kNullWhenAbsent | kEmptyArray),
                    F("load", &Body::load),
                    F("byName", &Body::byName),
                    F("item", &Body::item),
                    F("items", &Body::items, kEmptyArray),
                    F("blob", &Body::blob)};
}

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  abort();
}

// Chunk sizes from 1 to 13 bytes, chosen from the input so that a crash reproduces from its file alone.
size_t chunkStep(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return 1 + h % 13;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Body whole;
  Result<void> first = UnmarshalFirst(text, whole);

  Body chunked;
  size_t pos = 0, step = chunkStep(text);
  Result<void> streamed = DecodeFirst(
      [&](char* buf, size_t n) -> Result<size_t> {
        n = std::min({n, step, size - pos});
        std::memcpy(buf, text.data() + pos, n);
        pos += n;
        return n;
      },
      size + 1, chunked);
  if (first.has_value() != streamed.has_value()) {
    check(false, "UnmarshalFirst and chunked DecodeFirst disagree",
          first ? streamed.error().Text() : first.error().Text());
  }
  if (!first) return 0;
  check(whole == chunked, "UnmarshalFirst and chunked DecodeFirst decode different records");

  // Decoded numbers are finite, so the record always encodes.
  Result<std::string> encoded = Marshal(whole);
  check(encoded.has_value(), "a decoded record does not encode");
  Body back;
  Result<void> again = Unmarshal(*encoded, back);
  check(again.has_value(), "the encoding of a decoded record does not decode", *encoded);
  check(back == whole, "encode then decode changed the record", *encoded);
  Result<std::string> reencoded = Marshal(back);
  check(reencoded.has_value() && *reencoded == *encoded, "the encoding is not stable", *encoded);
  return 0;
}
