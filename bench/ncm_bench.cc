// NetEase play-queue reader: throughput of LoadFileBlob over a generated IndexedDB store of about 10 MB
// (several Snappy-compressed tables and a live log, written by libleveldb; mostly unrelated records, one
// play-queue file of 64 chunks, some of them Snappy-wrapped and some overwritten), against its floor: a
// loop that reads the same files and expands the same compressed table blocks, with no parsing at all.
// The budget is the scan within 2 times its floor. Throughput counts the bytes of the store's data files.
//
// Also the play queue: parsing a realistic 500-track queue text (the keys the client writes around the
// ones we read) against the floor of parsing the same text into a generic JSON tree, and the match of the
// playing track against that queue at its worst (the last entry), which every queue lookup pays.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <snappy.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "ncm/leveldb_files.h"
#include "ncm/queue.h"
#include "ncm/queue_for_test.h"
#include "ncm/store.h"
#include "ncm/store_for_test.h"

namespace {

namespace fx = tarvik::ncm::fixture;
constexpr std::string_view kQueue = "webdata\\file\\lastTimePlayingList";

struct Store {
  std::string dir;
  std::vector<std::string> tables, logs;
  std::vector<std::vector<tarvik::ncm::BlockHandle>> blocks;  // per table
  size_t bytes = 0;
  size_t queueBytes = 0;
  ~Store() { std::filesystem::remove_all(dir); }
};

// JSON-like text of random words: about as compressible as the client's own state.
std::string jsonText(std::mt19937& rng, size_t len) {
  static const char* words[] = {"\"id\":", "\"name\":", "\"晴天\"", "\"artists\":[", "\"album\":{", "\"picUrl\":",
                                "\"https://p1.music.126.net/", "\"duration\":", "true,", "null,", "},", "],"};
  std::string s = "{";
  while (s.size() < len) {
    s += words[rng() % std::size(words)];
    s += std::to_string(rng() % 100000000);
    s += ',';
  }
  return s;
}

const Store& store() {
  static std::unique_ptr<Store> s = [] {
    auto st = std::make_unique<Store>();
    st->dir = (std::filesystem::temp_directory_path() / fmt::format("ncm-bench-{}", getpid())).string();
    std::filesystem::remove_all(st->dir);
    std::mt19937 rng(42);
    {
      fx::StoreWriter w(st->dir, 4 << 20);
      for (int i = 0; i < 6000; ++i) {
        std::string key = fx::IdbKey(1, static_cast<uint8_t>(2 + i % 3), 1, fmt::format("rec{:06d}", i));
        w.Put(key, fx::IdbValue(fx::V8Chunk("webdata\\file\\state" + std::to_string(i % 40),
                                            jsonText(rng, 1500), i)));
        if (i % 250 == 0) {
          int c = i / 250 % 64;
          std::string piece = jsonText(rng, 6000);
          w.Put(fx::IdbKey(1, 7, 1, fmt::format("chunk{:03d}", c)),
                fx::IdbValue(fx::V8Chunk(kQueue, piece, c * 6000), c % 4 == 0 ? fx::Wrap::kSnappy : fx::Wrap::kPlain));
        }
      }
      for (int c = 0; c < 64; ++c) {
        std::string piece = jsonText(rng, 6000);
        st->queueBytes += piece.size();
        w.Put(fx::IdbKey(1, 7, 1, fmt::format("chunk{:03d}", c)),
              fx::IdbValue(fx::V8Chunk(kQueue, piece, c * 6000), c % 4 == 0 ? fx::Wrap::kSnappy : fx::Wrap::kPlain));
      }
    }
    st->tables = fx::FilesEndingIn(st->dir, ".ldb");
    st->logs = fx::FilesEndingIn(st->dir, ".log");
    for (const auto& t : st->tables) {
      auto bytes = tarvik::ncm::ReadWholeFile(t, 1 << 30);
      if (!bytes) throw std::runtime_error(bytes.error().Text());
      // A compaction cut short by the close leaves a partial table behind, as it does in a real store:
      // both loops read it and find nothing in it.
      auto layout = tarvik::ncm::CheckTableLayout(*bytes);
      st->bytes += bytes->size();
      st->blocks.push_back(layout ? layout->data : std::vector<tarvik::ncm::BlockHandle>{});
    }
    for (const auto& l : st->logs) st->bytes += std::filesystem::file_size(l);
    return st;
  }();
  return *s;
}

void BM_LoadFileBlob(benchmark::State& state) {
  const Store& s = store();
  for (auto _ : state) {
    auto text = tarvik::ncm::LoadFileBlob(tarvik::Context::Background(), s.dir, kQueue);
    if (!text || text->size() != s.queueBytes) state.SkipWithError("wrong text");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
  state.counters["files"] = static_cast<double>(s.tables.size() + s.logs.size());
  state.counters["storeMB"] = static_cast<double>(s.bytes) / 1e6;
}
BENCHMARK(BM_LoadFileBlob)->Unit(benchmark::kMillisecond);

// Reading every data file and expanding every compressed table block: what no scan can avoid.
void BM_Floor(benchmark::State& state) {
  const Store& s = store();
  std::string out;
  for (auto _ : state) {
    for (size_t i = 0; i < s.tables.size(); ++i) {
      auto bytes = tarvik::ncm::ReadWholeFile(s.tables[i], 1 << 30);
      for (const auto& b : s.blocks[i]) {
        if (!b.snappy) continue;
        size_t n = 0;
        snappy::GetUncompressedLength(bytes->data() + b.offset, b.size, &n);
        out.resize(n);
        snappy::RawUncompress(bytes->data() + b.offset, b.size, out.data());
        benchmark::DoNotOptimize(out.data());
      }
    }
    for (const auto& l : s.logs) {
      auto bytes = tarvik::ncm::ReadWholeFile(l, 1 << 30);
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

const std::vector<fx::QueueEntry>& queueEntries() {
  static const std::vector<fx::QueueEntry> entries = fx::SampleQueue(500);
  return entries;
}
const std::string& queueText() {
  static const std::string text = fx::QueueJSON(queueEntries());
  return text;
}

void BM_ParseQueueJSON(benchmark::State& state) {
  const std::string& text = queueText();
  for (auto _ : state) {
    auto q = tarvik::ncm::ParseQueueJSON(text);
    if (!q || q->Tracks().size() != 500) state.SkipWithError("wrong queue");
    benchmark::DoNotOptimize(q);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["textKB"] = static_cast<double>(text.size()) / 1e3;
}
BENCHMARK(BM_ParseQueueJSON)->Unit(benchmark::kMicrosecond);

// The generic JSON parse alone, the tree that the typed decoding of ParseQueueJSON starts from: what it
// cannot avoid. (Through the reader's own entry point: json::Parse is declared but has no definition.)
void BM_ParseQueueJSONFloor(benchmark::State& state) {
  const std::string& text = queueText();
  for (auto _ : state) {
    auto v = tarvik::json::detail::parseText(text, true);
    if (!v) state.SkipWithError("bad JSON");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseQueueJSONFloor)->Unit(benchmark::kMicrosecond);

void BM_FindLastOf500(benchmark::State& state) {
  auto q = tarvik::ncm::ParseQueueJSON(queueText());
  const fx::QueueEntry& last = queueEntries().back();
  for (auto _ : state) {
    auto at = q->Find(last.name, last.artists[0], last.album, last.duration);
    if (at != 499u) state.SkipWithError("not found");
    benchmark::DoNotOptimize(at);
  }
}
BENCHMARK(BM_FindLastOf500)->Unit(benchmark::kMicrosecond);

}  // namespace
