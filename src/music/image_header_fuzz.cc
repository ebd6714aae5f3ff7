// Fuzz entry point for the image header reader, fed with picture bytes as an image host or a player's
// cover file holds them. Sizes must be positive for PNG and fit 16 bits for JPEG and GIF; a size found
// in a prefix must not change when more bytes follow (only the header is read); the signature check must
// accept every PNG and GIF whose size was read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "music/image_header.h"

namespace {

using namespace tarvik::music;

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto d = ImageSize(bytes);
  (void)HasImageSignature(bytes.substr(0, kSignatureBytes));
  if (!d) return 0;
  check(d->width >= 0 && d->height >= 0, "negative size");
  if (bytes[0] == '\x89') {
    check(d->width > 0 && d->height > 0 && d->width <= 0x7FFFFFFF && d->height <= 0x7FFFFFFF, "PNG size out of range");
  } else {
    check(d->width <= 0xFFFF && d->height <= 0xFFFF, "JPEG or GIF size beyond 16 bits");
  }
  // A JPEG reader skips stray bytes after SOI as decoders do, while the signature wants a marker there.
  if (bytes[0] != '\xFF') {
    check(HasImageSignature(bytes.substr(0, kSignatureBytes)), "a readable header without a picture signature");
  }
  std::string longer(bytes);
  longer.append("\xFF\xD9 trailing bytes");
  auto again = ImageSize(longer);
  check(again && again->width == d->width && again->height == d->height, "more bytes changed the size");
  return 0;
}
