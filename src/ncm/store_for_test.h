// Test helpers of the ncm folder: hex bytes, a small V8 writer for file-chunk objects, IndexedDB keys and
// value envelopes, and StoreWriter, which writes real LevelDB stores through libleveldb itself (tables by
// compaction, a live log, deletions, Snappy blocks). Header-only; used by the tests, the fuzz seed tool
// and the benchmark. Not thread-safe.
#pragma once

#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <snappy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "ncm/v8.h"

namespace tarvik::ncm::fixture {

// <source>/src/ncm/testdata/<rel>; the tests get the source tree in TARVIK_SOURCE_DIR.
inline std::string TestdataPath(std::string_view rel) {
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/src/ncm/testdata/" + std::string(rel);
}

// "ff 0f 6f" or "ff0f6f" to bytes; blanks are ignored.
inline std::string Hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteBytes(const std::string& path, std::string_view b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// A V8 string as V8 writes it: one-byte when every code point fits in Latin-1, else two-byte.
inline std::string V8String(std::string_view utf8) {
  std::u32string cps;
  bool latin1 = true;
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = DecodeRune(utf8, i);
    latin1 = latin1 && c <= 0xFF;
    cps.push_back(c);
  }
  if (latin1) {
    std::string b;
    for (char32_t c : cps) b.push_back(static_cast<char>(c));
    return "\"" + Varint(b.size()) + b;
  }
  std::string b = Utf16LE(utf8);
  return "c" + Varint(b.size()) + b;
}

// The V8 serialization of {fileName, value, offset}; an integral offset is written as "I" (as V8 does for
// small integers), anything else as a double.
inline std::string V8Chunk(std::string_view fileName, std::string_view text, double offset) {
  std::string out = Hex("ff0f") + "o";
  out += V8String("fileName") + V8String(fileName);
  out += V8String("value") + V8String(text);
  out += V8String("offset");
  if (offset == std::trunc(offset) && std::abs(offset) < 1e9) {
    auto i = static_cast<int64_t>(offset);
    out += "I" + Varint(static_cast<uint64_t>((i << 1) ^ (i >> 63)));
  } else {
    char d[8];
    std::memcpy(d, &offset, 8);
    out += "N" + std::string(d, 8);
  }
  out += "{" + Varint(3);
  return out;
}

enum class Wrap { kPlain, kSnappy, kBlob };

// An IndexedDB record value around serialized V8 bytes: the record version varint, the browser's own
// header (FF 14: version 20) and then the V8 bytes; or that whole serialized value wrapped.
inline std::string IdbValue(std::string_view v8, Wrap wrap = Wrap::kPlain) {
  std::string ssv = Hex("ff14") + std::string(v8);
  std::string out = Varint(1);
  switch (wrap) {
    case Wrap::kPlain: return out + ssv;
    case Wrap::kSnappy: {
      std::string packed;
      snappy::Compress(ssv.data(), ssv.size(), &packed);
      return out + Hex("ff1102") + packed;
    }
    case Wrap::kBlob: return out + Hex("ff1101") + Varint(7);
  }
  return out;
}

// An IndexedDB user key: the prefix (one byte each for database, object store and index id) and `rest`.
inline std::string IdbKey(uint8_t db, uint8_t store, uint8_t index, std::string_view rest) {
  std::string k(1, '\0');
  k += static_cast<char>(db);
  k += static_cast<char>(store);
  k += static_cast<char>(index);
  return k + std::string(rest);
}

// A LevelDB store in `dir` written by libleveldb. Keeps the database open (its log live) until Close.
class StoreWriter {
 public:
  explicit StoreWriter(const std::string& dir, size_t writeBuffer = 4 << 20) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.write_buffer_size = writeBuffer;
    leveldb::DB* db = nullptr;
    leveldb::Status s = leveldb::DB::Open(o, dir, &db);
    if (!s.ok()) throw std::runtime_error(s.ToString());
    db_.reset(db);
  }
  void Put(std::string_view k, std::string_view v) { check(db_->Put({}, slice(k), slice(v))); }
  void Delete(std::string_view k) { check(db_->Delete({}, slice(k))); }
  void Write(leveldb::WriteBatch& b) { check(db_->Write({}, &b)); }
  // Moves everything written so far into sorted tables; later writes go to the new log.
  void Compact() { db_->CompactRange(nullptr, nullptr); }
  void Close() { db_.reset(); }
  leveldb::DB* db() { return db_.get(); }

 private:
  static leveldb::Slice slice(std::string_view s) { return {s.data(), s.size()}; }
  static void check(const leveldb::Status& s) {
    if (!s.ok()) throw std::runtime_error(s.ToString());
  }
  std::unique_ptr<leveldb::DB> db_;
};

// Names of the files in `dir` that end with `suffix`, sorted.
inline std::vector<std::string> FilesEndingIn(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(dir + "/" + n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvik::ncm::fixture
