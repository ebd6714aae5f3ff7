// Network addresses: host/port splitting and joining, IPv4 and IPv6 addresses (parsed, taken from a
// socket address, written as text) and networks. All functions are pure and thread-safe.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvik {

struct HostPort {
  std::string host;
  std::string port;
};
// The last ':' separates host from port; an IPv6 host must be bracketed. Errors: missing port, too many
// colons, unbalanced brackets.
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", brackets added when the host contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are held as IPv4.
struct IPAddr {
  bool v4 = true;
  std::array<uint8_t, 16> b{};  // IPv4 in b[0..3]

  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  // Dotted IPv4 or RFC 5952 IPv6.
  std::string String() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};
// Dotted IPv4 or any IPv6 form; a zone suffix ("%eth0") does not parse.
std::optional<IPAddr> ParseIP(std::string_view s);
std::optional<IPAddr> IPFromSockaddr(const struct sockaddr* sa);
// "host:port" for an AF_INET or AF_INET6 socket address (`sockaddr` points to a sockaddr_in or
// sockaddr_in6): the host as IPAddr::String writes it, an IPv6 host in brackets with its zone
// ("[fe80::1%eth0]:80", the interface index when it has no name); empty text for other families.
std::string SockaddrText(const void* sockaddr);

// A network: an address and a prefix length in its own family.
struct IPNet {
  IPAddr ip;
  int prefixLen = 0;
  bool Contains(const IPAddr& a) const;
};

}  // namespace tarvik
