// The two kinds of LevelDB data file, read directly and without the database: sorted tables (".ldb",
// ".sst") through LevelDB's own table reader, and write-ahead logs (".log") through our LogReader and the
// write-batch layout. Every checksum is verified. The table reader is shown each table with its blocks
// checked and expanded first (it trusts lengths that a forged block can make wrap), see FORMAT.md.
// Nothing is written and no lock is taken, so a store in use by its owner can be read; whatever the
// owner has not finished writing is skipped. Functions are thread-safe; visitors run on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvik::ncm {

// Called for every entry in file order: the user key, its sequence number, whether it is a deletion, and
// the value (empty for deletions). Views are valid only during the call.
using EntryVisitor = std::function<void(std::string_view key, uint64_t seq, bool deleted, std::string_view value)>;

// Every entry of the table file at `path`. Errors: "ncm: <base name> 不是可读的 SST: <cause>" when the
// file cannot be read or its layout is unusable (checked before any block is read, so a forged block size
// cannot make us allocate), or the table reader's error after the entries it did deliver. Entries whose
// internal key is shorter than its 8-byte trailer are skipped.
Result<void> ScanTable(const std::string& path, const EntryVisitor& visit);
// The same over a table already in memory; `name` stands in for the base name in errors.
Result<void> ScanTableBytes(std::string_view bytes, std::string_view name, const EntryVisitor& visit);

// Every operation of every whole record of the log file at `path`. Only a failure to open the file is
// given back; a read failure ends the scan quietly (what was read stays).
// Records shorter than the 12-byte batch header are skipped; a batch stops at an unknown operation kind
// or a length prefix that does not fit.
Result<void> ScanJournal(const std::string& path, const EntryVisitor& visit);
// The same over log bytes in memory. Returns the number of bytes of damaged chunks skipped.
uint64_t ScanJournalBytes(std::string_view bytes, const EntryVisitor& visit);
// The operations of one write batch (a log record).
void VisitBatch(std::string_view record, const EntryVisitor& visit);

// A length-prefixed byte string at `offset` of `bytes`: the string and the offset after it; nullopt when
// the varint is cut off, longer than 10 bytes or overflows, or the string does not fit.
std::optional<std::pair<std::string_view, size_t>> ReadLenPrefixed(std::string_view bytes, size_t offset);

// The whole file at `path`, read with one allocation; files larger than `cap` are refused.
Result<std::string> ReadWholeFile(const std::string& path, size_t cap);

// Where a table's blocks are. Exposed for the benchmark's floor and for tests.
struct BlockHandle {
  uint64_t offset = 0;
  uint64_t size = 0;  // on disk, without the 5-byte trailer
  bool snappy = false;
  uint64_t expanded = 0;  // the size once expanded (the declared length of a Snappy block)
};
struct IndexEntry {
  std::string key;
  std::optional<BlockHandle> block;  // nullopt: a handle that does not decode
};
struct TableLayout {
  BlockHandle index;
  std::vector<IndexEntry> entries;  // the index block's entries in the order the table reader walks them
  std::vector<BlockHandle> data;    // the data blocks among them
};
// Reads the footer and the index block (its checksum verified) and checks every block handle against the
// file's size and every compressed block's declared length against the Snappy limits. Errors (kind
// kCorrupt) name the fault.
Result<TableLayout> CheckTableLayout(std::string_view bytes);

}  // namespace tarvik::ncm
