#include "http/tls.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

namespace tarvik::httpd {
namespace {

// The last OpenSSL error as text, or `fallback` when the queue is empty; clears the queue.
std::string sslError(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string out(fallback);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// Chooses "h2" or "http/1.1" from the client's list. A client that offers ALPN but neither protocol gets
// the "no_application_protocol" alert; a client without ALPN is served HTTP/1.1.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kServer[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kServer, sizeof kServer - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

constexpr char kTLS12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";

// Any client certificate is accepted here: the TLS layer only collects it, the handlers decide.
int acceptAnyCert(int, X509_STORE_CTX*) { return 1; }

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;

// The private key of `pem`, or null. The agent makes EC keys, and a decoder set up for that type alone
// is found without preparing every decoder OpenSSL has, which would be most of the agent's start; any
// other key is read the general way.
EVP_PKEY* readPrivateKey(std::string_view pem) {
  EVP_PKEY* key = nullptr;
  if (OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "EC",
                                                             OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr)) {
    const auto* p = reinterpret_cast<const unsigned char*>(pem.data());
    size_t left = pem.size();
    (void)OSSL_DECODER_from_data(dctx, &p, &left);
    OSSL_DECODER_CTX_free(dctx);
  }
  if (key != nullptr) return key;
  ERR_clear_error();
  bioPtr kb(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
}

}  // namespace

Result<TLSIdentity> NewTLSIdentity(std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  auto st = std::make_shared<TLSState>();
  st->ctx = SSL_CTX_new(TLS_server_method());
  if (st->ctx == nullptr) return Error(sslError("tls: cannot create context"));
  SSL_CTX* ctx = st->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 gets the AEAD suites for our ECDSA key only: the CBC suites OpenSSL would also offer use
  // MAC-then-encrypt, the source of padding-oracle attacks. TLS 1.3 suites are all AEAD and stay as they are.
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1)
    return Error(sslError("tls: cannot set the cipher suites"));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Idle keep-alive connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  bioPtr cb(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  X509* leaf = PEM_read_bio_X509_AUX(cb.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return Error(sslError("tls: failed to find a certificate in the PEM input"));
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) return Error(sslError("tls: cannot use the certificate"));
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Error(sslError("tls: cannot use a chain certificate"));
    }
  }
  ERR_clear_error();  // the end of the PEM input

  EVP_PKEY* key = readPrivateKey(keyPEM);
  if (key == nullptr) return Error(sslError("tls: failed to find a private key in the PEM input"));
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }

  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyCert);
  // Required once client certificates are requested: without it resumed sessions fail the handshake.
  static const unsigned char kSessionContext[] = "tarvik-httpd";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  return TLSIdentity(std::move(st));
}

}  // namespace tarvik::httpd
