#include "base/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

namespace tarvik {

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return Error("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(kMissingPort);
    if (end + 1 != i) return addrErr(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = hostport.substr(0, i);
    if (out.host.find(':') != std::string::npos) return addrErr(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  out.port = hostport.substr(i + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  out += ':';
  out += port;
  return out;
}

bool IPAddr::IsLoopback() const {
  if (v4) return b[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (v4) return b[0] == 169 && b[1] == 254;
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

std::string IPAddr::String() const {
  if (v4) return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                std::to_string(b[3]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (b[2 * g] != 0 || b[2 * g + 1] != 0) {
      g++;
      continue;
    }
    int start = g;
    while (g < 8 && b[2 * g] == 0 && b[2 * g + 1] == 0) g++;
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int g = 0; g < 8; g++) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    unsigned v = static_cast<unsigned>(b[2 * g]) << 8 | b[2 * g + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = v >> shift & 15;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

namespace {

IPAddr fromV6Bytes(const uint8_t* p) {
  IPAddr a;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(p, kMappedPrefix, 12) == 0) {
    a.v4 = true;
    std::memcpy(a.b.data(), p + 12, 4);
  } else {
    a.v4 = false;
    std::memcpy(a.b.data(), p, 16);
  }
  return a;
}

}  // namespace

std::optional<IPAddr> ParseIP(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  IPAddr a;
  if (text.find(':') == std::string::npos) {
    // inet_pton's IPv4 reader takes exactly four decimal parts up to 255 and refuses leading zeros.
    if (inet_pton(AF_INET, text.c_str(), a.b.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  uint8_t raw[16];
  if (inet_pton(AF_INET6, text.c_str(), raw) != 1) return std::nullopt;
  return fromV6Bytes(raw);
}

std::optional<IPAddr> IPFromSockaddr(const struct sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    IPAddr a;
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.b.data(), &in->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return fromV6Bytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr));
  }
  return std::nullopt;
}

std::string SockaddrText(const void* p) {
  const auto* sa = static_cast<const sockaddr*>(p);
  auto ip = IPFromSockaddr(sa);
  if (!ip) return "";
  std::string host = ip->String();
  uint16_t port;
  if (sa->sa_family == AF_INET) {
    port = ntohs(static_cast<const sockaddr_in*>(p)->sin_port);
  } else {
    const auto* in6 = static_cast<const sockaddr_in6*>(p);
    port = ntohs(in6->sin6_port);
    if (!ip->v4 && in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += '%';
      host +=
          if_indextoname(in6->sin6_scope_id, name) ? std::string(name) : std::to_string(in6->sin6_scope_id);
    }
  }
  return JoinHostPort(host, std::to_string(port));
}

bool IPNet::Contains(const IPAddr& a) const {
  if (a.v4 != ip.v4) return false;
  int bits = std::clamp(prefixLen, 0, ip.v4 ? 32 : 128);
  for (int k = 0; bits > 0; k++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a.b[k] & mask) != (ip.b[k] & mask)) return false;
  }
  return true;
}

}  // namespace tarvik
