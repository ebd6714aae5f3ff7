// The lyrics fetcher's disk hit, the work the lyrics route adds to the MPRIS read when the prefetcher has
// filled the cache: GetHinted (gate, file read, JSON decode) and Peek (the same without the gate) on a
// cache entry with 100 synced lines and their translation, next to reading the same file's bytes alone.
// The service addresses point at a closed port, so a miss could never leave the machine.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "base/json.h"
#include "music/lyrics.h"
#include "music/lyrics_text.h"

namespace {

using namespace tarvik;

struct Cache {
  std::string dir;
  std::string file;
  std::unique_ptr<music::LyricsFetcher> fetcher;

  Cache() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    std::vector<music::LyricLine> lines, trans;
    for (int i = 0; i < 100; ++i) {
      lines.push_back({12000 + i * 2500, fmt::format("清晨的风吹过小镇 line {}", i)});
      trans.push_back({12000 + i * 2500, fmt::format("the morning wind crosses the town, line {}", i)});
    }
    std::string text = R"({"kind":"synced","text":)";
    json::AppendString(text, music::RenderLRC(lines));
    text += R"(,"trans":)";
    json::AppendString(text, music::RenderLRC(trans));
    text += R"(,"source":"netease"})";
    file = dir + "/" + music::MediaKey("Bench Song", "Bench Artist", "Bench", 245000) + ".lyr";
    (void)WriteFileAtomic(file, text);
    Settings s;
    s.lrclibAPI = "http://127.0.0.1:9";
    s.neteaseAPI = "http://127.0.0.1:9";
    fetcher = std::make_unique<music::LyricsFetcher>(dir, s);
  }
  ~Cache() { std::filesystem::remove_all(dir); }
};

Cache& cache() {
  static Cache c;
  return c;
}

void BM_GetHintedDiskHit(benchmark::State& state) {
  auto& f = *cache().fetcher;
  for (auto _ : state) {
    auto r = f.GetHinted(Context::Background(), {}, "Bench Song", "Bench Artist", "Bench", 245000);
    if (!r.cached) state.SkipWithError("not a cache hit");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetHintedDiskHit)->ThreadRange(1, 4)->UseRealTime();

void BM_PeekDiskHit(benchmark::State& state) {
  auto& f = *cache().fetcher;
  for (auto _ : state) {
    auto r = f.Peek("Bench Song", "Bench Artist", "Bench", 245000);
    if (!r) state.SkipWithError("not a cache hit");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PeekDiskHit);

void BM_ReadFileOnly(benchmark::State& state) {
  const std::string& file = cache().file;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = ReadFile(file);
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadFileOnly);

}  // namespace
