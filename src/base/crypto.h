// Cryptographic helpers on OpenSSL's libcrypto: random bytes, SHA-256, the PEM block reader, and the
// certificate fingerprint (unpadded base64url of SHA-256 over DER) by which the agent and its enrolled
// clients are known. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvik {

// An error "<what>: <OpenSSL's reason>" from the calling thread's OpenSSL error queue, which it clears;
// just `what` when the queue is empty.
Error OpenSSLError(std::string_view what);

// `n` bytes from the cryptographic random source. Error "random source: …" when the source fails.
Result<std::string> RandomBytes(size_t n);

// The 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);

struct PemBlock {
  std::string type;   // the word(s) after "BEGIN "
  std::string bytes;  // the decoded content
};
// The first well-formed PEM block in `text` (matching BEGIN/END lines, optional "Key: value" headers,
// standard Base64 body), or nullopt when there is none.
std::optional<PemBlock> PemDecodeFirst(std::string_view text);

// SHA-256 of `der` in unpadded base64url: 43 characters.
std::string FingerprintDER(std::string_view der);
// The fingerprint of the first PEM block of `certPEM` (its type is not examined). Error "证书文件不是合法的
// PEM" when there is no block.
Result<std::string> CertFingerprint(std::string_view certPEM);

}  // namespace tarvik
