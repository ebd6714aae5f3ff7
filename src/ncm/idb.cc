#include "ncm/idb.h"

#include <fmt/format.h>
#include <snappy.h>

#include <cmath>

#include "ncm/v8.h"

namespace tarvik::ncm {

namespace {

constexpr unsigned char kVersionTag = 0xFF;
// After the version tag, this pseudo-version marks a value that the browser rewrote before storing it.
constexpr unsigned char kWrappedMarker = 0x11;
constexpr unsigned char kWrappedInBlob = 0x01;
constexpr unsigned char kWrappedSnappy = 0x02;

Error corrupt(std::string text) { return Error(std::move(text), ErrKind::kCorrupt); }

}  // namespace

Result<void> SnappyUncompress(std::string_view in, std::string& out) {
  size_t declared = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &declared)) {
    return corrupt("长度头损坏");
  }
  if (declared > kMaxSnappyOutput || declared > kMaxSnappyRatio * in.size()) {
    return corrupt(fmt::format("声明的解压长度 {} 超出上限（输入 {} 字节）", declared, in.size()));
  }
  bool good = true;
  // resize_and_overwrite leaves the bytes uninitialised until Snappy writes them.
  out.resize_and_overwrite(declared, [&](char* p, size_t n) {
    good = snappy::RawUncompress(in.data(), in.size(), p);
    return good ? n : 0;
  });
  if (!good) return corrupt("数据损坏");
  return Ok();
}

std::optional<KeyPrefix> ParseKeyPrefix(std::string_view key) {
  if (key.size() < 4) return std::nullopt;
  auto first = static_cast<unsigned char>(key[0]);
  size_t dbLen = ((first >> 5) & 0x7) + 1;
  size_t storeLen = ((first >> 2) & 0x7) + 1;
  size_t indexLen = (first & 0x3) + 1;
  size_t total = 1 + dbLen + storeLen + indexLen;
  if (key.size() < total) return std::nullopt;
  size_t pos = 1;
  auto id = [&](size_t len) {
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) v |= uint64_t{static_cast<unsigned char>(key[pos + i])} << (8 * i);
    pos += len;
    return v;
  };
  KeyPrefix p;
  p.databaseID = id(dbLen);
  p.objectStoreID = id(storeLen);
  p.indexID = id(indexLen);
  p.length = total;
  return p;
}

Result<std::string_view> UnwrapIDBValue(std::string_view raw, std::string& scratch) {
  // The record's version varint is only stepped over, so its length is not limited here.
  size_t pos = 0;
  while (pos < raw.size() && (static_cast<unsigned char>(raw[pos]) & 0x80) != 0) ++pos;
  ++pos;
  if (pos >= raw.size()) return corrupt("ncm: IDB 值只有版本号");
  std::string_view ssv = raw.substr(pos);
  auto first = static_cast<unsigned char>(ssv[0]);
  if (first != kVersionTag) return corrupt(fmt::format("ncm: IDB 值开头不是 0xff（是 0x{:02x}）", first));
  if (ssv.size() < 3 || static_cast<unsigned char>(ssv[1]) != kWrappedMarker) return ssv;
  auto sub = static_cast<unsigned char>(ssv[2]);
  switch (sub) {
    case kWrappedInBlob:
      return corrupt("ncm: 这条记录的值被挪进了外部 blob 文件，读不了");
    case kWrappedSnappy: {
      auto r = SnappyUncompress(ssv.substr(3), scratch);
      if (!r) return r.error().Wrap("ncm: snappy 解压失败");
      return std::string_view(scratch);
    }
    case kVersionTag:
      // Not a wrapper: serializer version 17 writes its own header as FF 11, and the V8 header (FF ..)
      // follows. The value is read as a plain one from the first 0xFF.
      return ssv;
    default:
      return corrupt(fmt::format("ncm: 未知的 SSV 信封子标签 0x{:02x}", sub));
  }
}

Result<std::optional<FileChunk>> ParseFileChunk(std::string_view raw) {
  std::string scratch;
  auto ssv = UnwrapIDBValue(raw, scratch);
  if (!ssv) return ssv.error();
  auto doc = V8Parse(*ssv);
  if (!doc) return doc.error();
  const V8Value* name = doc->Get(doc->Root(), "fileName");
  const V8Value* value = doc->Get(doc->Root(), "value");
  const V8Value* offset = doc->Get(doc->Root(), "offset");
  if (name == nullptr || value == nullptr || offset == nullptr) return std::optional<FileChunk>();
  if (name->Kind() != V8Kind::kString || value->Kind() != V8Kind::kString) return std::optional<FileChunk>();
  FileChunk c;
  if (offset->Kind() == V8Kind::kInt) {
    c.offset = offset->AsInt();
  } else if (offset->Kind() == V8Kind::kNumber) {
    double d = std::trunc(offset->AsNumber());
    // Only values that convert to int64_t; NaN, infinities and larger magnitudes order nothing.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::optional<FileChunk>();
    c.offset = static_cast<int64_t>(d);
  } else {
    return std::optional<FileChunk>();
  }
  c.fileName = name->AsString();
  c.text = value->AsString();
  return std::optional<FileChunk>(std::move(c));
}

}  // namespace tarvik::ncm
