// The agent's identity in its configuration directory: a random bearer token in "agent.json" and a
// self-signed ECDSA P-256 certificate with its PKCS #8 key in "cert.pem" and "key.pem", all created on
// the first run and kept afterwards (the certificate's fingerprint and the PEM reader are in base/crypto.h).
// The files are replaced atomically with mode 0600, so a crash never leaves a half-written one. Functions
// are thread-safe; LoadOrInit is meant to run once, before anything else touches the directory.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/lan.h"

namespace tarvik::core {

struct Config {
  std::string token;    // the bearer token ("token" in agent.json)
  std::string dir;      // the configuration directory
  std::string certPEM;  // content of cert.pem
  std::string keyPEM;   // content of key.pem
};

struct LoadedConfig {
  Config cfg;
  bool firstRun = false;  // this call created the token or the certificate
};

// Creates `dir` (0700, parents included), removes the temporary files an interrupted earlier run left in
// it (RemoveAtomicTemps), reads the token and the PEM files, and creates whichever of token and
// certificate/key pair is missing (`sans`: extra certificate names). Errors: the operating system's or
// the JSON decoder's error, "read <path>: file too large (over 16777216 bytes)" for an identity file
// above 16 MiB, or a random-source or certificate failure. Files written before a failure stay.
Result<LoadedConfig> LoadOrInit(const std::string& dir, const std::vector<std::string>& sans);


// 16 random bytes in unpadded base64url: 22 characters.
Result<std::string> NewToken();

// Replaces the file at `path` with `data` atomically (temporary file in the same directory, then rename),
// with mode 0600.
Result<void> WriteSecret(const std::string& path, std::string_view data);

struct CertPair {
  std::string certPEM;  // one "CERTIFICATE" block
  std::string keyPEM;   // one "PRIVATE KEY" block (PKCS #8)
};

// What a new certificate is made from besides the extra names.
struct CertInputs {
  std::string host;                   // host name; empty when unreadable
  std::vector<std::string> localIPs;  // addresses added as IP names
  std::chrono::system_clock::time_point now;
};

// A self-signed certificate for `in.host`: CN "tarvik agent on <host>", valid from an hour before `now`
// to ten calendar years after it, server authentication, names "localhost", the host, `sans` (IP entries
// for texts that parse as addresses, DNS entries otherwise; empty ones skipped), `in.localIPs`, 127.0.0.1
// and ::1, in that order, duplicates kept. Errors: random source or OpenSSL failures, a DNS name that is
// not ASCII.
Result<CertPair> GenerateCertFrom(const std::vector<std::string>& sans, const CertInputs& in);
// GenerateCertFrom with this host's name, LocalIPs and the current time.
Result<CertPair> GenerateCert(const std::vector<std::string>& sans);

// The host name, or empty text when it cannot be read.
std::string HostName();

// Addresses of every up, non-loopback interface (tunnels included), link-local left out, in the system's
// order, as text. A listing failure gives an empty list.
std::vector<std::string> LocalIPs(const NetEnv& env = {});

}  // namespace tarvik::core
