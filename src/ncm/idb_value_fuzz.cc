// libFuzzer entry point: a record value through the envelope (plain, Snappy, blob, version-17 header) and
// the file-chunk reader, and the same bytes as a key prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ncm/idb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string scratch;
  auto ssv = tarvik::ncm::UnwrapIDBValue(raw, scratch);
  if (ssv && ssv->size() > tarvik::ncm::kMaxSnappyOutput) __builtin_trap();
  auto chunk = tarvik::ncm::ParseFileChunk(raw);
  (void)chunk;
  auto prefix = tarvik::ncm::ParseKeyPrefix(raw);
  if (prefix && prefix->length > raw.size()) __builtin_trap();
  return 0;
}
