/*
 * Folds a track's text fields to one spelling and hashes them, with the length in whole seconds,
 * into a short hex key.
 */
#include "music/media_key.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/unicode.h"

namespace tarvik::music {

std::string Norm(std::string_view s) {
  std::string lower = ToLowerUnicode(s);
  std::string out;
  out.reserve(lower.size());
  for (std::string_view f : Fields(lower)) out.append(f);
  return out;
}

std::string MediaKey(std::string_view title, std::string_view artist, std::string_view album, int64_t lengthMs) {
  // Integer division drops the milliseconds: 215000 and 215999 both give 215, 216000 gives 216.
  std::string text = fmt::format("{}{}{}{}{}{}{}", Norm(title), '\0', Norm(artist), '\0', Norm(album), '\0',
                                 lengthMs / 1000);
  std::string digest = Sha256(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(32);
  for (size_t i = 0; i < 16; ++i) {
    auto b = static_cast<unsigned char>(digest[i]);
    // High half first, so byte 0x3a becomes "3a".
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

}  // namespace tarvik::music
