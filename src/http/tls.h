// The OpenSSL server context behind a TLSIdentity: TLS 1.2 minimum, ALPN "h2" then "http/1.1", client
// certificates requested but neither required nor verified (handlers check them). Immutable once built;
// one SSL_CTX is shared by every connection of a server (OpenSSL makes that thread-safe).
#pragma once

#include <openssl/ssl.h>

#include "http/server.h"

namespace tarvik::httpd {

struct TLSState {
  SSL_CTX* ctx = nullptr;
  TLSState() = default;
  TLSState(const TLSState&) = delete;
  TLSState& operator=(const TLSState&) = delete;
  ~TLSState() { SSL_CTX_free(ctx); }
};

}  // namespace tarvik::httpd
