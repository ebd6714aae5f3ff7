// The server's TLS identity: one certificate chain with its key in an OpenSSL server context with TLS 1.2
// minimum, ALPN "h2" then "http/1.1", client certificates requested but neither required nor verified
// (handlers check them). Immutable once built; one SSL_CTX is shared by every connection of a server
// (OpenSSL makes that thread-safe).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include "base/result.h"

namespace tarvik::httpd {

struct TLSState {
  SSL_CTX* ctx = nullptr;
  TLSState() = default;
  TLSState(const TLSState&) = delete;
  TLSState& operator=(const TLSState&) = delete;
  ~TLSState() { SSL_CTX_free(ctx); }
};

// One certificate chain with its private key, ready for serving. Cheap to copy; copies share the state.
class TLSIdentity {
 public:
  TLSIdentity() = default;
  explicit TLSIdentity(std::shared_ptr<const TLSState> st) : st_(std::move(st)) {}
  bool Valid() const { return st_ != nullptr; }
  const std::shared_ptr<const TLSState>& State() const { return st_; }

 private:
  std::shared_ptr<const TLSState> st_;
};

// Builds the TLS identity from PEM text: `certPEM` holds the leaf certificate first, then any chain
// certificates; `keyPEM` the private key. Errors: no certificate or key found, unreadable PEM, or a key that
// does not belong to the leaf certificate.
Result<TLSIdentity> NewTLSIdentity(std::string_view certPEM, std::string_view keyPEM);

}  // namespace tarvik::httpd
