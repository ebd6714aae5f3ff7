// The host's network interfaces as the agent sees them: which peers count as being on the local network
// (they get the fast metrics tier), the list of local-network addresses for the endpoints route and the
// pairing printout, and the port fallback of the listen address. Interface enumeration sits behind a
// seam (`NetEnv`) so tests hand in canned interface lists and a fixture sysfs tree. Every function reads
// the interfaces afresh on each call; all are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/netaddr.h"
#include "base/result.h"

namespace tarvik::core {

// One network interface with its flags and configured IP addresses (each with its own mask), in the
// order the system lists them.
struct NetIface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  bool running = false;  // operationally up
  std::vector<IPNet> addrs;
};

using IfaceLister = std::function<Result<std::vector<NetIface>>()>;

// Lists the system's interfaces with getifaddrs, grouped by interface in the order of their first
// appearance; non-IP addresses are left out.
Result<std::vector<NetIface>> ListInterfaces();

// Where interface facts come from. Production uses the defaults.
struct NetEnv {
  IfaceLister list = ListInterfaces;
  std::string sysNet = "/sys/class/net";  // per-interface directories with "device", "tun_flags", "uevent"
};

// One local-network address of the endpoints reply.
struct LanAddr {
  std::string ip;     // dotted IPv4 or RFC 5952 IPv6
  std::string iface;  // interface name
  bool physical = false;
};
constexpr auto JsonFields(const LanAddr*) {
  using json::F;
  return std::tuple{F("ip", &LanAddr::ip), F("iface", &LanAddr::iface), F("physical", &LanAddr::physical)};
}

// The port of a listen address ("host:port", or a bare port with or without one leading ':'); 9099 when
// it is not a decimal number from 1 to 65535.
int PortOf(std::string_view addr);

// True when the interface is point-to-point, or its sysfs directory holds "tun_flags" (TUN/TAP), or its
// "uevent" names DEVTYPE=wireguard. The name plays no part.
bool IsTunnelIface(const NetIface& iface, const NetEnv& env = {});
// True when the interface's sysfs directory has a "device" entry (backed by hardware).
bool IfacePhysical(const NetIface& iface, const NetEnv& env = {});

// Networks of every up, non-loopback, non-tunnel interface, link-local addresses left out. A listing
// failure gives an empty list.
std::vector<IPNet> LocalSubnets(const NetEnv& env = {});
// True when the peer ("host:port", or a bare host, brackets allowed) is a loopback address or lies in
// one of `nets`. Addresses with a zone suffix and non-addresses are not local.
bool PeerIsLocalIn(std::string_view peer, const std::vector<IPNet>& nets);
// PeerIsLocalIn against the host's current LocalSubnets (not listed for a loopback or unparsable peer).
bool PeerIsLocal(std::string_view peer, const NetEnv& env = {});

// The host's current LocalSubnets without listing every interface on every call. A route-netlink socket
// subscribed to link and address changes is drained without waiting on each call; the networks are
// listed again only when the kernel reported a change (or lost track of changes) since the last listing,
// or when the last listing failed.
// A call thus costs one non-blocking receive, where a listing opens a netlink socket of its own, dumps
// every link and address and reads sysfs for each interface. Without such a socket every call lists
// afresh. Thread-safe.
class SubnetWatch {
 public:
  // Watches the kernel's route-netlink events.
  static std::shared_ptr<SubnetWatch> New(NetEnv env = {});
  // Watches `events` (a datagram socket the watch takes over; any datagram means "changed"): for tests.
  static std::shared_ptr<SubnetWatch> WithEvents(NetEnv env, int events);
  ~SubnetWatch();
  SubnetWatch(const SubnetWatch&) = delete;
  SubnetWatch& operator=(const SubnetWatch&) = delete;

  // PeerIsLocalIn against the current networks.
  bool PeerIsLocal(std::string_view peer) EXCLUDES(mu_);

 private:
  SubnetWatch(NetEnv env, int events) : env_(std::move(env)), events_(events) {}
  // Drains the event socket; true when anything arrived or the socket failed.
  bool changed() REQUIRES(mu_);

  const NetEnv env_;
  const int events_;  // -1: list on every call
  Mutex mu_;  // guards the two below, and reading the event socket
  bool listed_ GUARDED_BY(mu_) = false;
  std::vector<IPNet> nets_ GUARDED_BY(mu_);
};

// Addresses of every up, running, non-loopback, non-tunnel interface, link-local left out; addresses of
// physical interfaces first, each group in the system's order.
std::vector<LanAddr> LanEndpoints(const NetEnv& env = {});
// The address texts of LanEndpoints, same order, all of them.
std::vector<std::string> LanAddrs(const NetEnv& env = {});
// The first IPv4 address of LanAddrs, or empty text.
std::string LanIPv4(const NetEnv& env = {});

}  // namespace tarvik::core
