#include "tests/support/throwaway_cert.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tarvik::testing {
namespace {

std::string pemOf(auto write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  if (!b || write(b.get()) != 1) return {};
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace

namespace {

using keyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using certPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for `commonName` with a new key, signed by `issuer` (self-signed when null).
CertPair build(const std::string& commonName, const CertPair* issuer, bool isCA, const std::string& dnsName) {
  keyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  certPtr x(X509_new(), X509_free);
  if (!key || !x) return {};
  X509_set_version(x.get(), 2);
  // A random positive serial, so two certificates of one test never look alike.
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  keyPtr issuerKey(nullptr, EVP_PKEY_free);
  certPtr issuerCert(nullptr, X509_free);
  if (issuer) {
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(issuer->keyPEM.data(), int(issuer->keyPEM.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(issuer->certPEM.data(), int(issuer->certPEM.size())), BIO_free);
    issuerKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    issuerCert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!issuerKey || !issuerCert) return {};
    X509_set_issuer_name(x.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(x.get(), name);
  }
  X509* signer = issuer ? issuerCert.get() : x.get();
  if (isCA) {
    addExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (!dnsName.empty()) addExt(x.get(), signer, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
  if (X509_sign(x.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) == 0) return {};
  CertPair out;
  out.certPEM = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
  out.keyPEM = pemOf(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace

CertPair MakeCert(const std::string& commonName) { return build(commonName, nullptr, false, ""); }

CertPair MakeCA(const std::string& commonName) { return build(commonName, nullptr, true, ""); }

CertPair MakeServerCert(const CertPair& ca, const std::string& dnsName) {
  return build(dnsName, &ca, false, dnsName);
}

}  // namespace tarvik::testing
