// Fuzz entry point: bytes from a client into the HTTP/2 session, as plaintext after TLS (see
// FuzzSession).
#include <cstddef>
#include <cstdint>

#include "http/fake_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvik::httpd::detail::FuzzSession(data, size, true);
  return 0;
}
