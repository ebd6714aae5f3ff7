// Throwaway self-signed ECDSA P-256 certificates for tests: a server identity for an in-process HTTPS
// server, or a phone's client certificate to enroll and present with curl. Each call makes a fresh key.
// Thread-safe (OpenSSL's key generation and signing are).
#pragma once

#include <string>

namespace tarvik::testing {

struct CertPair {
  std::string certPEM;  // "-----BEGIN CERTIFICATE-----" block
  std::string keyPEM;   // PKCS#8 "-----BEGIN PRIVATE KEY-----" block
};

// A certificate with subject and issuer CN=`commonName`, valid from an hour ago for one day, signed with
// its own new P-256 key. Returns empty texts when OpenSSL fails.
CertPair MakeCert(const std::string& commonName);

}  // namespace tarvik::testing
