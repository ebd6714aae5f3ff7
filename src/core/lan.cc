/*
 * Decides which network addresses belong to the machine's own local network and which of them to
 * publish. The interface list from `NetEnv` passes through `eachAddress`, which applies an
 * interface filter and drops link-local addresses; both the subnet list and the endpoint list are
 * built on it. Peer checks parse the peer text first, accept loopback, and only then compare
 * against the subnets. `SubnetWatch` keeps the last subnet list and replaces it when its event
 * socket reports activity or the last listing failed. A failed listing ends up as an empty result,
 * so only loopback peers count as local then.
 */
#include "core/lan.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <optional>

#include "base/file_io.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tarvik::core {

namespace {

constexpr int kDefaultPort = 9099;

// Leading one bits of a netmask; a missing mask means a host address.
int prefixLength(const sockaddr* mask, int family) {
  // Stays null without a mask, and the check after the branches tests it before touching `mask`. A
  // mask of another family is also treated as missing, giving 32 or 128 bits.
  const uint8_t* bytes = nullptr;
  int len = 0;
  if (family == AF_INET) {
    len = 4;
    if (mask) bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
  } else {
    len = 16;
    if (mask) bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  }
  if (!bytes || mask->sa_family != family) return len * 8;
  int bits = 0;
  for (int i = 0; i < len; i++) {
    int ones = std::countl_one(bytes[i]);
    bits += ones;
    if (ones < 8) break;
  }
  return bits;
}

// Addresses of the interfaces that pass `keep`, link-local unicast left out; false when the interfaces
// could not be listed.
template <class Keep, class Emit>
bool eachAddress(const NetEnv& env, Keep keep, Emit emit) {
  auto ifaces = env.list();
  if (!ifaces) return false;
  for (const NetIface& ifc : *ifaces) {
    if (!keep(ifc)) continue;
    for (const IPNet& n : ifc.addrs) {
      // The test is per address, so an interface that has a link-local address still contributes
      // its other ones.
      if (n.ip.IsLinkLocalUnicast()) continue;
      emit(ifc, n);
    }
  }
  return true;
}

// The flags are tested first, so sysfs is read only for interfaces that are up and not loopback.
// `running` is left out on purpose of the subnet check; `LanEndpoints` adds it.
bool usable(const NetIface& ifc, const NetEnv& env) {
  return ifc.up && !ifc.loopback && !IsTunnelIface(ifc, env);
}

}  // namespace

Result<std::vector<NetIface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return ErrnoError("getifaddrs", "", errno);
  std::vector<NetIface> out;
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // Points into `out` and is looked up again for each entry, because a later `push_back` may
    // move the elements.
    NetIface* ifc = nullptr;
    for (NetIface& seen : out) {
      if (seen.name == a->ifa_name) ifc = &seen;
    }
    if (!ifc) {
      // getifaddrs lists one link-level entry per interface first, in index order, so the order of
      // first appearance is the system's interface order.
      out.push_back(NetIface{.name = a->ifa_name,
                             .up = (a->ifa_flags & IFF_UP) != 0,
                             .loopback = (a->ifa_flags & IFF_LOOPBACK) != 0,
                             .pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0,
                             .running = (a->ifa_flags & IFF_RUNNING) != 0,
                             .addrs = {}});
      ifc = &out.back();
    }
    // The interface is recorded before this check, so one without any IP address still appears,
    // with empty `addrs`.
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto ip = IPFromSockaddr(a->ifa_addr);
    if (!ip) continue;
    int bits = prefixLength(a->ifa_netmask, family);
    // The first 96 bits of a mapped address are the fixed prefix: /120 becomes /24, and anything
    // shorter than /96 becomes 0 instead of negative.
    if (family == AF_INET6 && ip->v4) bits = std::max(0, bits - 96);  // IPv4-mapped: mask the IPv4 part
    ifc->addrs.push_back(IPNet{*ip, bits});
  }
  freeifaddrs(head);
  return out;
}

int PortOf(std::string_view addr) {
  std::string port;
  if (auto hp = SplitHostPort(addr)) {
    port = hp->port;
  } else {
    // Reached when the text does not split into host and port, as with a bare "8443", which is
    // then taken whole.
    std::string_view s = addr;
    if (!s.empty() && s.front() == ':') s.remove_prefix(1);
    port = std::string(s);
  }
  auto n = ParseInt(port);
  // Empty text, service names and 0 all end here: "host:" has no digits to parse, and ":0" parses
  // but lies below the range.
  if (!n || *n < 1 || *n > 65535) return kDefaultPort;
  return static_cast<int>(*n);
}

bool IsTunnelIface(const NetIface& iface, const NetEnv& env) {
  // The flag settles the matter without sysfs, so a point-to-point interface needs no directory
  // there.
  if (iface.pointToPoint) return true;
  std::string dir = JoinPath({env.sysNet, iface.name});
  if (Exists(JoinPath({dir, "tun_flags"}))) return true;
  auto uevent = ReadFile(JoinPath({dir, "uevent"}), 64 << 10);
  // An unreadable "uevent" means "not a tunnel", so such an interface stays among the local ones.
  if (!uevent) return false;
  for (std::string_view line : Lines(*uevent)) {
    // Returns on the first DEVTYPE line whatever its value; later ones are not consulted. The 8 is
    // the length of "DEVTYPE=".
    if (StartsWith(line, "DEVTYPE=")) return TrimSpace(line.substr(8)) == "wireguard";
  }
  return false;
}

bool IfacePhysical(const NetIface& iface, const NetEnv& env) {
  return Exists(JoinPath({env.sysNet, iface.name, "device"}));
}

namespace {

// LocalSubnets, or nothing when the interfaces could not be listed.
std::optional<std::vector<IPNet>> listSubnets(const NetEnv& env) {
  // Kept apart from `LocalSubnets` so that `SubnetWatch` can tell a failed listing from a host
  // without usable networks; the public function turns both into an empty list.
  std::vector<IPNet> nets;
  bool listed = eachAddress(
      env, [&](const NetIface& ifc) { return usable(ifc, env); },
      [&](const NetIface&, const IPNet& n) { nets.push_back(n); });
  if (!listed) return std::nullopt;
  return nets;
}

}  // namespace

std::vector<IPNet> LocalSubnets(const NetEnv& env) { return listSubnets(env).value_or(std::vector<IPNet>{}); }

namespace {

// The peer's address: the host part (the whole text when it does not split), brackets stripped.
std::optional<IPAddr> peerAddr(std::string_view peer) {
  std::string_view host = peer;
  // Declared outside the `if` because `host` may view it until the parse below.
  std::string split;
  if (auto hp = SplitHostPort(peer)) {
    split = hp->host;
    host = split;
  }
  return ParseIP(TrimChars(host, "[]"));
}

bool inAny(const IPAddr& ip, const std::vector<IPNet>& nets) {
  for (const IPNet& n : nets) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

}  // namespace

bool PeerIsLocalIn(std::string_view peer, const std::vector<IPNet>& nets) {
  auto ip = peerAddr(peer);
  return ip && (ip->IsLoopback() || inAny(*ip, nets));
}

bool PeerIsLocal(std::string_view peer, const NetEnv& env) {
  auto ip = peerAddr(peer);
  // Does not delegate to `PeerIsLocalIn`: its argument would be evaluated first, listing the
  // interfaces even for loopback or unparsable peers. Here `&&` and `||` stop before that.
  return ip && (ip->IsLoopback() || inAny(*ip, LocalSubnets(env)));
}

std::shared_ptr<SubnetWatch> SubnetWatch::New(NetEnv env) {
  // Failure to open or bind is not reported to the caller: the watch gets -1 and works without
  // events, listing for each peer that is not loopback.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd >= 0) {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  return WithEvents(std::move(env), fd);
}

std::shared_ptr<SubnetWatch> SubnetWatch::WithEvents(NetEnv env, int events) {
  // The constructor is private, so `std::make_shared` cannot reach it.
  return std::shared_ptr<SubnetWatch>(new SubnetWatch(std::move(env), events));
}

SubnetWatch::~SubnetWatch() {
  if (events_ >= 0) ::close(events_);
}

bool SubnetWatch::changed() {
  // Without a socket nothing can vouch for the kept list, so it counts as outdated each time.
  if (events_ < 0) return true;
  bool any = false;
  char buf[8192];
  for (;;) {
    // The contents are not parsed; arrival alone matters, so a message cut off at the buffer size
    // does no harm. Reading on until the queue is empty folds a burst of events into one listing.
    ssize_t n = ::recv(events_, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) {
      any = true;
      continue;
    }
    if (errno == EINTR) continue;
    // EAGAIN: drained. Anything else (ENOBUFS: the kernel dropped events) means changes may be unseen.
    return any || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

bool SubnetWatch::PeerIsLocal(std::string_view peer) {
  auto ip = peerAddr(peer);
  if (!ip) return false;
  if (ip->IsLoopback()) return true;
  // Held over draining, listing and lookup: otherwise a second thread could find the socket
  // already drained and answer from the old networks. `changed()` stands before `!listed_` so that
  // the socket is drained even when a listing is due anyway; events left queued would force
  // another one on the next call.
  MutexLock lk(mu_);
  // Events are drained before listing, so a change during the listing shows up on the next call. A
  // failed listing counts as no networks and is not kept: the next call lists again.
  if (changed() || !listed_) {
    auto nets = listSubnets(env_);
    listed_ = nets.has_value();
    nets_ = std::move(nets).value_or(std::vector<IPNet>{});
  }
  return inAny(*ip, nets_);
}

std::vector<LanAddr> LanEndpoints(const NetEnv& env) {
  std::vector<LanAddr> physical, other;
  // The result is ignored: after a failed listing both vectors are empty, and so is the reply.
  eachAddress(
      env, [&](const NetIface& ifc) { return ifc.running && usable(ifc, env); },
      [&](const NetIface& ifc, const IPNet& n) {
        bool phys = IfacePhysical(ifc, env);
        (phys ? physical : other).push_back(LanAddr{n.ip.String(), ifc.name, phys});
      });
  // Appending keeps the listing order within each group.
  physical.insert(physical.end(), other.begin(), other.end());
  return physical;
}

std::vector<std::string> LanAddrs(const NetEnv& env) {
  std::vector<std::string> out;
  for (LanAddr& a : LanEndpoints(env)) out.push_back(std::move(a.ip));
  return out;
}

std::string LanIPv4(const NetEnv& env) {
  // Takes the first match in physical-first order, so a bridge's IPv4 address is returned when the
  // physical interfaces have only IPv6.
  for (const std::string& a : LanAddrs(env)) {
    if (auto ip = ParseIP(a); ip && ip->v4) return a;
  }
  return "";
}

}  // namespace tarvik::core
