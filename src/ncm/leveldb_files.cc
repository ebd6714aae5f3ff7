#include "ncm/leveldb_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <snappy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>

#include "ncm/crc32c.h"
#include "ncm/idb.h"
#include "ncm/log_reader.h"

namespace tarvik::ncm {

namespace {

// Tables are a few MiB (LevelDB's own target is 2 MiB); anything near this is not a table of ours.
constexpr size_t kMaxTableBytes = 1u << 30;
constexpr size_t kFooterSize = 48;  // two block handles padded to 40 bytes, then the 8-byte magic
constexpr uint64_t kTableMagic = 0xdb4775248b80fb57ull;
constexpr size_t kBlockTrailerSize = 5;  // compression type byte + masked CRC-32C
constexpr size_t kInternalKeyTrailer = 8;

Error corrupt(std::string text) { return Error(std::move(text), ErrKind::kCorrupt); }

uint64_t load64LE(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint32_t load32LE(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// An unsigned varint of at most `maxBytes` bytes at `pos`, advancing `pos`; bits that do not fit in 64
// are an overflow.
std::optional<uint64_t> varint(std::string_view b, size_t& pos, int maxBytes) {
  uint64_t v = 0;
  for (int i = 0; i < maxBytes; ++i) {
    if (pos >= b.size()) return std::nullopt;
    auto c = static_cast<unsigned char>(b[pos++]);
    if (i == 9 && c > 1) return std::nullopt;
    v |= uint64_t{c & 0x7Fu} << (7 * i);
    if ((c & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// A block handle of a table, checked to lie with its trailer inside the first `limit` bytes.
std::optional<BlockHandle> decodeHandle(std::string_view b, size_t& pos, uint64_t limit) {
  auto off = varint(b, pos, 10);
  if (!off) return std::nullopt;
  auto size = varint(b, pos, 10);
  if (!size) return std::nullopt;
  if (*off > limit || *size > limit - *off || limit - *off - *size < kBlockTrailerSize) return std::nullopt;
  return BlockHandle{*off, *size, false, *size};
}

// A varint as LevelDB's own decoder reads it: at most `maxBytes` bytes, and bits beyond the width
// (32 bits for 5 bytes, 64 for 10) silently dropped instead of refused.
std::optional<uint64_t> readerVarint(std::string_view b, size_t& pos, int maxBytes) {
  uint64_t v = 0;
  for (int i = 0; i < maxBytes; ++i) {
    if (pos >= b.size()) return std::nullopt;
    auto c = static_cast<unsigned char>(b[pos++]);
    v |= uint64_t{c & 0x7Fu} << (7 * i);
    if ((c & 0x80) == 0) return maxBytes == 5 ? v & 0xFFFFFFFFu : v;
  }
  return std::nullopt;
}

struct EntryLengths {
  uint64_t shared, unshared, value;
};
// The three lengths at the head of a block entry, with the key and value bytes checked to fit before
// `b`'s end. The table reader adds the last two in 32 bits, so a sum that wraps passes its own check and
// sends it reading far past the block: here the sum is taken in 64 bits.
std::optional<EntryLengths> entryLengths(std::string_view b, size_t& pos) {
  auto shared = readerVarint(b, pos, 5);
  auto unshared = shared ? readerVarint(b, pos, 5) : std::nullopt;
  auto value = unshared ? readerVarint(b, pos, 5) : std::nullopt;
  if (!value || *unshared + *value > b.size() - pos) return std::nullopt;
  return EntryLengths{*shared, *unshared, *value};
}

// True when every entry of a block's contents can be walked by the table reader without it reading past
// the block. Where the restart array itself is broken the reader refuses the block on its own.
bool entriesFit(std::string_view block) {
  if (block.size() < 4) return true;
  uint64_t restarts = load32LE(block.data() + block.size() - 4);
  if (restarts == 0 || restarts > (block.size() - 4) / 4) return true;
  size_t entriesEnd = block.size() - 4 - restarts * 4;
  std::string_view entries = block.substr(0, entriesEnd);
  size_t pos = load32LE(block.data() + entriesEnd);
  while (pos < entries.size()) {
    auto lens = entryLengths(entries, pos);
    if (!lens) return false;
    pos += lens->unshared + lens->value;
  }
  return true;
}

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool checksumOK(std::string_view blockAndTrailer) {
  size_t n = blockAndTrailer.size() - kBlockTrailerSize;
  uint32_t stored = load32LE(blockAndTrailer.data() + n + 1);
  return UnmaskCrc(stored) == Crc32c(blockAndTrailer.substr(0, n + 1));  // the block and its type byte
}

// What LevelDB's table reader is given to read: the same table with every data block already expanded.
//
// The reader trusts lengths it should not (see entryLengths), so every block must be walked before it
// walks it, and a compressed block can only be walked once expanded. Rather than let the reader expand
// each block a second time, it is shown a table in memory whose data blocks are stored uncompressed: the
// footer and the index block are rebuilt to point at them, and each block is expanded here on the
// reader's request, after its on-disk checksum was verified and before its entries are walked. The
// reader parses the index and the blocks and iterates; it is told not to verify checksums again, since
// the only checksums left to check would be of bytes expanded a moment ago in memory.
//
// Blocks handed out live in a ring of buffers: the reader drops a block only after it has read the next
// one, so at most two are in use.
class ExpandedTable : public leveldb::RandomAccessFile {
 public:
  ExpandedTable(std::string_view disk, const TableLayout& layout) : disk_(disk) {
    uint64_t at = 0;
    std::string entries;
    for (const IndexEntry& e : layout.entries) {
      std::string value;
      if (e.block) {
        blocks_.push_back({*e.block, at});
        byOffset_.emplace(at, blocks_.size() - 1);
        appendVarint(value, at);
        appendVarint(value, e.block->expanded);
        at += e.block->expanded + kBlockTrailerSize;
      } else {
        value = "\x80";  // as undecodable as the original: the reader reports that block and goes on
      }
      appendVarint(entries, 0);
      appendVarint(entries, e.key.size());
      appendVarint(entries, value.size());
      entries += e.key;
      entries += value;
    }
    // One restart point at 0: enough for a walk from the first entry, which is all we ask of it.
    index_ = entries + std::string("\0\0\0\0\x01\0\0\0", 8);
    uint64_t indexSize = index_.size();
    index_.push_back('\0');
    uint32_t crc = MaskCrc(Crc32c(index_));
    for (int i = 0; i < 4; ++i) index_.push_back(static_cast<char>(crc >> (8 * i)));
    indexAt_ = at;
    at += index_.size();
    appendVarint(footer_, 0);  // no meta-index: the reader looks for one only with a filter policy
    appendVarint(footer_, 0);
    appendVarint(footer_, indexAt_);
    appendVarint(footer_, indexSize);
    footer_.resize(40, '\0');
    for (int i = 0; i < 8; ++i) footer_.push_back(static_cast<char>(kTableMagic >> (8 * i)));
    size_ = at + kFooterSize;
  }

  uint64_t Size() const { return size_; }

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char*) const override {
    if (offset == size_ - kFooterSize && n == kFooterSize) {
      *result = leveldb::Slice(footer_);
      return leveldb::Status::OK();
    }
    if (offset == indexAt_ && n == index_.size()) {
      *result = leveldb::Slice(index_);
      return leveldb::Status::OK();
    }
    auto it = byOffset_.find(offset);
    if (it == byOffset_.end() || blocks_[it->second].handle.expanded + kBlockTrailerSize != n) {
      return leveldb::Status::Corruption("read outside the checked blocks");
    }
    const BlockHandle& h = blocks_[it->second].handle;
    std::string_view onDisk = disk_.substr(h.offset, h.size + kBlockTrailerSize);
    if (!checksumOK(onDisk)) return leveldb::Status::Corruption("block checksum mismatch");
    if (!h.snappy) {
      if (!entriesFit(onDisk.substr(0, h.size))) return leveldb::Status::Corruption("block entries run past the block");
      *result = leveldb::Slice(onDisk.data(), onDisk.size());
      return leveldb::Status::OK();
    }
    std::string& buf = ring_[next_++ % ring_.size()];
    if (!SnappyUncompress(onDisk.substr(0, h.size), buf) || buf.size() != h.expanded) {
      return leveldb::Status::Corruption("corrupted compressed block contents");
    }
    if (!entriesFit(buf)) return leveldb::Status::Corruption("block entries run past the block");
    // Type "none"; the checksum is not looked at (see above), so none is computed.
    buf.append(kBlockTrailerSize, '\0');
    *result = leveldb::Slice(buf);
    return leveldb::Status::OK();
  }

 private:
  struct Placed {
    BlockHandle handle;  // on disk
    uint64_t at;         // in the expanded table
  };
  std::string_view disk_;
  std::vector<Placed> blocks_;
  std::unordered_map<uint64_t, size_t> byOffset_;  // expanded offset → index in blocks_
  std::string index_;                              // with its trailer
  uint64_t indexAt_ = 0;
  std::string footer_;
  uint64_t size_ = 0;
  mutable std::array<std::string, 3> ring_;
  mutable size_t next_ = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t cap) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat", path, errno);
  if (static_cast<uint64_t>(st.st_size) > cap) {
    return Error(fmt::format("{}: 文件有 {} 字节，超过上限 {}", path, st.st_size, cap));
  }
  std::string out;
  size_t want = static_cast<size_t>(st.st_size);
  Result<void> err = Ok();
  // The file may grow or shrink while it is read (its owner is live): what the size promised is the most
  // taken, and a short read ends it.
  out.resize_and_overwrite(want, [&](char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd.get(), p + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = ErrnoError("read", path, errno);
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  if (!err) return err.error();
  return out;
}

std::optional<std::pair<std::string_view, size_t>> ReadLenPrefixed(std::string_view bytes, size_t offset) {
  if (offset > bytes.size()) return std::nullopt;
  size_t pos = offset;
  auto n = varint(bytes, pos, 10);
  if (!n || *n > bytes.size() - pos) return std::nullopt;
  return std::make_pair(bytes.substr(pos, *n), pos + *n);
}

Result<TableLayout> CheckTableLayout(std::string_view bytes) {
  if (bytes.size() < kFooterSize) return corrupt(fmt::format("文件只有 {} 字节，放不下表尾", bytes.size()));
  uint64_t limit = bytes.size() - kFooterSize;
  std::string_view footer = bytes.substr(limit);
  if (load64LE(footer.data() + 40) != kTableMagic) return corrupt("表尾魔数不对");
  std::string_view handles = footer.substr(0, 40);
  size_t pos = 0;
  auto meta = decodeHandle(handles, pos, limit);
  auto index = meta ? decodeHandle(handles, pos, limit) : std::nullopt;
  if (!index) return corrupt("表尾的块位置超出文件");

  TableLayout layout;
  layout.index = *index;
  if (!checksumOK(bytes.substr(index->offset, index->size + kBlockTrailerSize))) return corrupt("索引块校验和不对");
  std::string_view block = bytes.substr(index->offset, index->size);
  auto type = static_cast<unsigned char>(bytes[index->offset + index->size]);
  std::string expanded;
  if (type == 1) {
    layout.index.snappy = true;
    auto r = SnappyUncompress(block, expanded);
    if (!r) return r.error().Wrap("索引块解压失败");
    block = expanded;
  } else if (type != 0) {
    return corrupt(fmt::format("索引块的压缩类型 {} 不认识", type));
  }

  // A block: entries, then the restart offsets (32-bit each) and their count. The table reader walks the
  // entries from the first restart point to the offsets, and every handle it meets on that walk is checked
  // here, decoded exactly as the reader decodes it. An entry that the reader might read differently from
  // us refuses the whole table.
  if (block.size() < 4) return corrupt("索引块太短");
  uint64_t restarts = load32LE(block.data() + block.size() - 4);
  if (restarts > (block.size() - 4) / 4) return corrupt("索引块的重启点数目不对");
  size_t entriesEnd = block.size() - 4 - restarts * 4;
  if (restarts == 0) return layout;
  pos = load32LE(block.data() + entriesEnd);
  std::string_view entries = block.substr(0, entriesEnd);
  std::string key;
  while (pos < entries.size()) {
    auto lens = entryLengths(entries, pos);
    if (!lens || lens->shared > key.size()) return corrupt("索引块的条目损坏");
    key.resize(lens->shared);
    key.append(entries.substr(pos, lens->unshared));
    pos += lens->unshared;
    std::string_view value = entries.substr(pos, lens->value);
    pos += lens->value;
    IndexEntry& entry = layout.entries.emplace_back(IndexEntry{key, std::nullopt});
    size_t vpos = 0;
    auto off = readerVarint(value, vpos, 10);
    auto size = off ? readerVarint(value, vpos, 10) : std::nullopt;
    if (!size) continue;  // the reader gives an error for this block alone and goes on
    if (*off > limit || *size > limit - *off || limit - *off - *size < kBlockTrailerSize) {
      return corrupt(fmt::format("数据块位置 {}+{} 超出文件", *off, *size));
    }
    BlockHandle h{*off, *size, false, *size};
    if (bytes[h.offset + h.size] == 1) {
      h.snappy = true;
      size_t declared = 0;
      std::string_view data = bytes.substr(h.offset, h.size);
      if (!snappy::GetUncompressedLength(data.data(), data.size(), &declared)) {
        continue;  // reported as a damaged block when it is read
      }
      if (declared > kMaxSnappyOutput || declared > kMaxSnappyRatio * data.size()) {
        return corrupt(fmt::format("数据块声明的解压长度 {} 超出上限", declared));
      }
      h.expanded = declared;
    }
    entry.block = h;
    layout.data.push_back(h);
  }
  return layout;
}

Result<void> ScanTableBytes(std::string_view bytes, std::string_view name, const EntryVisitor& visit) {
  std::string prefix = fmt::format("ncm: {} 不是可读的 SST", name);
  auto layout = CheckTableLayout(bytes);
  if (!layout) return layout.error().Wrap(prefix);
  ExpandedTable file(bytes, *layout);
  leveldb::Options options;  // no paranoid checks: the index block's checksum was verified above
  try {
    leveldb::Table* raw = nullptr;
    leveldb::Status s = leveldb::Table::Open(options, &file, file.Size(), &raw);
    if (!s.ok()) return corrupt(s.ToString()).Wrap(prefix);
    std::unique_ptr<leveldb::Table> table(raw);
    leveldb::ReadOptions ro;
    ro.verify_checksums = false;  // ExpandedTable verifies every block's checksum on disk
    ro.fill_cache = false;
    // A full scan needs no comparator: the store's own ordering (Chromium's) is never consulted.
    std::unique_ptr<leveldb::Iterator> it(table->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      leveldb::Slice k = it->key();
      if (k.size() < kInternalKeyTrailer) continue;
      // The trailer: sequence number << 8 | kind, kind 0 a deletion and 1 a value.
      uint64_t trailer = load64LE(k.data() + k.size() - kInternalKeyTrailer);
      bool deleted = (trailer & 0xFF) == 0;
      leveldb::Slice v = it->value();
      visit(std::string_view(k.data(), k.size() - kInternalKeyTrailer), trailer >> 8, deleted,
            deleted ? std::string_view() : std::string_view(v.data(), v.size()));
    }
    leveldb::Status st = it->status();
    if (!st.ok()) return corrupt(fmt::format("ncm: {} 读到中途出错: {}", name, st.ToString()));
  } catch (const std::exception& e) {
    return corrupt(e.what()).Wrap(prefix);
  }
  return Ok();
}

Result<void> ScanTable(const std::string& path, const EntryVisitor& visit) {
  std::string_view name = baseName(path);
  auto bytes = ReadWholeFile(path, kMaxTableBytes);
  if (!bytes) return bytes.error().Wrap(fmt::format("ncm: {} 不是可读的 SST", name));
  return ScanTableBytes(*bytes, name, visit);
}

void VisitBatch(std::string_view record, const EntryVisitor& visit) {
  // Header: the first operation's sequence number (8 bytes) and the operation count (4 bytes).
  if (record.size() < 12) return;
  uint64_t first = load64LE(record.data());
  uint32_t count = load32LE(record.data() + 8);
  size_t pos = 12;
  for (uint32_t k = 0; k < count && pos < record.size(); ++k) {
    auto kind = static_cast<unsigned char>(record[pos++]);
    if (kind != 0 && kind != 1) return;
    auto key = ReadLenPrefixed(record, pos);
    if (!key) return;
    pos = key->second;
    if (kind == 0) {
      visit(key->first, first + k, true, {});
      continue;
    }
    auto value = ReadLenPrefixed(record, pos);
    if (!value) return;
    pos = value->second;
    visit(key->first, first + k, false, value->first);
  }
}

uint64_t ScanJournalBytes(std::string_view bytes, const EntryVisitor& visit) {
  LogReader reader = LogReader::OfBytes(bytes);
  for (;;) {
    auto rec = reader.Next();
    if (!rec || !*rec) break;
    VisitBatch(**rec, visit);
  }
  return reader.DroppedBytes();
}

Result<void> ScanJournal(const std::string& path, const EntryVisitor& visit) {
  auto fd = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd->get() < 0) return ErrnoError("open", path, errno);
  LogReader reader([fd, path](char* buf, size_t n) -> Result<size_t> {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd->get(), buf + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", path, errno);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  for (;;) {
    auto rec = reader.Next();
    if (!rec || !*rec) break;  // a read error ends the scan; the records before it stand
    VisitBatch(**rec, visit);
  }
  return Ok();
}

}  // namespace tarvik::ncm
