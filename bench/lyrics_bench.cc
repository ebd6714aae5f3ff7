// Lyrics text rules: ParseLRC and RenderLRC on a 100-line LRC text shaped like a NetEase reply (metadata
// and credit lines on top, three-digit fractions, CRLF line ends, some lines with two time tags, Chinese
// and Latin text), each alone and as the parse-then-render pass the lyrics fetcher runs on every synced
// answer. Throughput counts the bytes of the input text; items are lines read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "music/lyrics_text.h"

namespace {

using tarvik::music::LyricLine;

const std::string& lyric() {
  static const std::string text = [] {
    static const char* words[] = {"清晨的风",           "吹过小镇",     "我在路口",   "等你回来",
                                  "the harbour lights", "keep burning", "旧车站的钟", "又慢了一点",
                                  "every ship",         "comes home"};
    std::string s = "[by:someone]\r\n[00:00.000] 作词 : 林某\r\n[00:00.500] 作曲 : 陈某\r\n";
    int64_t ms = 12000;
    for (int i = 0; i < 97; ++i) {
      std::string words3 =
          fmt::format("{} {} {}", words[i % 10], words[(i * 3 + 1) % 10], words[(i * 7 + 2) % 10]);
      auto tag = [](int64_t t) {
        return fmt::format("[{:02}:{:02}.{:03}]", t / 60000, t / 1000 % 60, t % 1000);
      };
      if (i % 8 == 0) {
        s += tag(ms) + tag(ms + 90000) + words3 + "\r\n";  // a chorus line with two tags
      } else {
        s += tag(ms) + words3 + "\r\n";
      }
      ms += 2000 + i * 37 % 1500;
    }
    return s;
  }();
  return text;
}

void BM_ParseLRC(benchmark::State& state) {
  const std::string& text = lyric();
  size_t lines = 0;
  for (auto _ : state) {
    auto parsed = tarvik::music::ParseLRC(text);
    lines = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}
BENCHMARK(BM_ParseLRC);

void BM_RenderLRC(benchmark::State& state) {
  std::vector<LyricLine> lines = tarvik::music::ParseLRC(lyric());
  for (auto _ : state) {
    std::string out = tarvik::music::RenderLRC(lines);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lyric().size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_RenderLRC);

void BM_ParseThenRenderLRC(benchmark::State& state) {
  const std::string& text = lyric();
  size_t lines = 0;
  for (auto _ : state) {
    auto parsed = tarvik::music::ParseLRC(text);
    lines = parsed.size();
    std::string out = tarvik::music::RenderLRC(parsed);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}
BENCHMARK(BM_ParseThenRenderLRC);

}  // namespace
