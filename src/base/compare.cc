/*
 * Compares two texts with OpenSSL's CRYPTO_memcmp, after a size check that keeps it within both
 * buffers.
 */
#include "base/compare.h"

#include <openssl/crypto.h>

namespace tarvik {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvik
