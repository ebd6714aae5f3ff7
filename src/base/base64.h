// Base64 in the two alphabets we meet: unpadded base64url (tokens, certificate fingerprints) and the
// standard padded alphabet (PEM bodies, HTTP basic credentials). All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvik {

std::string Base64URLEncode(std::string_view bytes);  // unpadded base64url
std::string Base64StdEncode(std::string_view bytes);  // standard alphabet with '=' padding
// Standard Base64 with required padding; CR and LF skipped anywhere; any other stray byte is an error.
Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace tarvik
