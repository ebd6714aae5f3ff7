// Fuzz entry point for the URL parser, fed with addresses as players publish them over MPRIS and as the
// NetEase API sends them. The scheme must come out lower-cased; the escaped form of a parsed absolute path
// must parse back to the same path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = tarvik::ParseURL(text);
  if (!u) return 0;
  for (char c : u->scheme) check(!(c >= 'A' && c <= 'Z'), "scheme not lower-cased");
  if (u->rawPath.starts_with('/')) {
    auto again = tarvik::ParseURL("https://h" + u->EscapedPath());
    check(again && again->path == u->path, "escaped path does not parse back to the path");
  }
  return 0;
}
