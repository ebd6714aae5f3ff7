/* Lets h2load present a client certificate, which it has no option for: preloaded into it, this wraps
 * SSL_CTX_new so that every new TLS context loads the certificate chain and key named by the environment
 * variables CLIENT_CERT and CLIENT_KEY (PEM files). Used by bench/icon_route.sh to load the control routes,
 * which sit behind the client-certificate guard. Benchmark tooling only.
 * Build: cc -shared -fPIC -o client_cert_preload.so client_cert_preload.c -ldl -lssl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <stdlib.h>

SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  static SSL_CTX* (*real)(const SSL_METHOD*) = NULL;
  if (!real) real = (SSL_CTX * (*)(const SSL_METHOD*)) dlsym(RTLD_NEXT, "SSL_CTX_new");
  SSL_CTX* ctx = real(method);
  const char* cert = getenv("CLIENT_CERT");
  const char* key = getenv("CLIENT_KEY");
  if (ctx && cert && key) {
    SSL_CTX_use_certificate_chain_file(ctx, cert);
    SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM);
  }
  return ctx;
}
