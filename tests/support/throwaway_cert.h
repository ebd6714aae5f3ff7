// Throwaway ECDSA P-256 certificates for tests: a self-signed server identity for an in-process HTTPS
// server, a phone's client certificate to enroll and present with curl, or a test CA and server
// certificates it signs, for clients that verify. Each call makes a fresh key.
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

// A certificate authority of its own (CN=`commonName`, CA:TRUE), to stand in for a public one: tests trust
// it through a client's CA setting or a CA bundle.
CertPair MakeCA(const std::string& commonName);
// A server certificate for `dnsName` (as CN and subjectAltName DNS entry), signed by `ca`.
CertPair MakeServerCert(const CertPair& ca, const std::string& dnsName);

}  // namespace tarvik::testing
