// The printouts a user reads or scans with the phone: the pairing block (address, token, certificate
// fingerprint, host name, as labelled lines and as one "trvk://" pairing string drawn as a QR code), and
// the enrollment block that opens a five-minute window for a control certificate and shows its one-time
// code with a "trvkctl://" QR code. QR codes are drawn with half-block characters, light modules in the
// text colour, so they read on a light-on-dark terminal. Output goes to the stream the caller passes
// (standard output in production). Thread-safe apart from the stream itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config.h"
#include "core/lan.h"

namespace tarvik::core {

// Where the pairing printout gets the host's facts. Production uses the defaults.
struct PairingEnv {
  std::function<std::string()> hostname = HostName;
  NetEnv net;
};

// The address a phone on the local network should dial for the listen address `addr`: its port with the
// host replaced by LanIPv4 (or 127.0.0.1) when the host is empty, 0.0.0.0 or ::; IPv6 hosts bracketed.
std::string GuessTarget(std::string_view addr, const NetEnv& env = {});

// The pairing string: "trvk://<shown>?f=<fp>[&l=<lan>]&n=<host>&t=<token>", values query-escaped and the
// authority escaped for a URI host. `lan` empty leaves out "l".
std::string PairingString(std::string_view shown, std::string_view fingerprint, std::string_view lan,
                          std::string_view host, std::string_view token);

// Writes the pairing block for `cfg` to `out`: address (`advertise` when set, else GuessTarget(`addr`)),
// the local address when it differs from `advertise`, token, fingerprint, pairing string and its QR code,
// the host's local addresses, and a first-run notice when `firstRun`.
void PrintPairing(std::ostream& out, const Config& cfg, std::string_view fingerprint, std::string_view addr,
                  std::string_view advertise, bool firstRun, const PairingEnv& env = {});

// 8 characters, each the low 5 bits of one random byte as an index into the Crockford Base32 alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ". Error only when the random source fails.
Result<std::string> NewEnrollCode();

// Makes a code, opens a five-minute enrollment window in `confDir` (OpenEnrollment) and writes the
// enrollment block to `out`. A random-source or window-file error is returned before anything is written.
Result<void> PrintEnrollment(std::ostream& out, const std::string& confDir,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// `payload` as a QR code (level L, smallest version, quiet zone of 4 modules) drawn with two module rows
// per line: dark modules blank, light ones "█", "▀" or "▄". nullopt when the payload cannot be encoded.
std::optional<std::string> RenderQR(std::string_view payload);

}  // namespace tarvik::core
