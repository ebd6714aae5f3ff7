// icon_render_bench: the first render of each file given, as the icon route's cache misses see it: each
// file by absolute path through IconCache::PNG (read, sniff, then the render helper), no cache warm, the
// helper started by the first file. Prints icons per second and the failures. One request at a time, or
// THREADS at once. bench/icon_render_vs_rsvg.sh runs it next to rsvg-convert on the same files.
// Usage: icon_render_bench HELPER SIZE THREADS FILE...
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/icon_cache.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: icon_render_bench HELPER SIZE THREADS FILE...\n");
    return 2;
  }
  tarvik::desktop::IconCacheOptions o;
  o.render.helper = argv[1];
  int size = std::atoi(argv[2]);
  int threads = std::max(1, std::atoi(argv[3]));
  o.render.maxHelpers = static_cast<size_t>(threads);
  std::vector<std::string> files(argv + 4, argv + argc);
  tarvik::desktop::IconCache cache(o);

  std::atomic<size_t> next{0}, failed{0}, bytes{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        auto png = cache.PNG(files[i], size);
        if (!png) {
          failed++;
          std::fprintf(stderr, "%s\n", png.error().Text().c_str());
        } else {
          bytes += png->size();
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu icons at %d px in %.3f s: %.1f icons/s, %zu failed, %.1f KiB PNG on average\n", files.size(),
              size, secs, files.size() / secs, failed.load(),
              files.empty() ? 0.0 : bytes.load() / 1024.0 / files.size());
  return 0;
}
