// libFuzzer entry point: V8Parse on arbitrary bytes, then printing, copying and comparing whatever it
// gives, so that cyclic and shared values go through every walk over a document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ncm/v8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tarvik::ncm::V8Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  std::string shown = tarvik::ncm::Show(*doc);
  tarvik::ncm::V8Doc copy = *doc;
  if (!(copy == *doc) || tarvik::ncm::Show(copy) != shown) std::abort();
  return 0;
}
