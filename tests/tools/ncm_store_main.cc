// ncm-store: writes a NetEase Cloud Music play queue into an IndexedDB store where the agent looks for the
// client's store (under HOME), as the client stores it (V8-serialized chunks in LevelDB, written by
// libleveldb). Usage: ncm-store "ID|TITLE|ARTIST|ALBUM|PICURL|DURATION_MS"...  — one argument per track,
// in list order (also the shuffle order). Prints the store's directory.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ncm/queue_for_test.h"
#include "ncm/store.h"

int main(int argc, char** argv) {
  namespace fx = tarvik::ncm::fixture;
  std::vector<fx::QueueEntry> entries;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> f;
    std::string arg = argv[i];
    size_t at = 0;
    for (size_t bar; (bar = arg.find('|', at)) != std::string::npos; at = bar + 1) f.push_back(arg.substr(at, bar - at));
    f.push_back(arg.substr(at));
    if (f.size() != 6) {
      std::fprintf(stderr, "ncm-store: want ID|TITLE|ARTIST|ALBUM|PICURL|DURATION_MS, got %s\n", argv[i]);
      return 2;
    }
    int64_t order = i - 1;
    entries.push_back({std::stoll(f[0]), f[1], {f[2]}, f[3], f[4], std::stoll(f[5]), order, order});
  }
  auto dir = tarvik::ncm::DefaultDir();
  if (!dir) {
    std::fprintf(stderr, "ncm-store: no store directory (HOME unset?)\n");
    return 1;
  }
  std::filesystem::create_directories(*dir);
  fx::StoreWriter w(*dir);
  fx::PutQueueFile(w, fx::QueueJSON(entries));
  std::printf("%s\n", dir->c_str());
  return 0;
}
