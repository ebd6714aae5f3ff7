/*
 * Checks port parsing, peer classification, endpoint order and tunnel detection against canned
 * interfaces and a temporary sysfs tree. `LanFixture` supplies both through `NetEnv`, and its
 * lister returns the current `ifaces_`, so a test can change the host midway. The `SubnetWatch`
 * test counts listings and uses a socket pair in place of kernel events. Only the `ListInterfaces`
 * test depends on the machine's real interfaces, and it skips itself when there is no matching
 * loopback address.
 */
#include "core/lan.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/numbers.h"
#include "tests/support/temp_dir.h"

namespace tarvik::core {
namespace {

using testing::TempDir;

// Builds a network that keeps the host bits, as an interface address does. `cidr` needs a slash
// and a decimal length; an unparsable address is recorded as a test failure, and the test goes on
// with a default one.
IPNet net(std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto ip = ParseIP(cidr.substr(0, slash));
  EXPECT_TRUE(ip) << cidr;
  return IPNet{ip.value_or(IPAddr{}), static_cast<int>(*ParseInt(cidr.substr(slash + 1)))};
}

NetIface iface(std::string name, std::vector<std::string_view> cidrs, bool running = true) {
  // Up, and neither loopback nor point-to-point; tests that need other flags set them on the
  // returned value.
  NetIface i{.name = std::move(name), .up = true, .running = running, .addrs = {}};
  for (auto c : cidrs) i.addrs.push_back(net(c));
  return i;
}

// The range is probed on both sides of each limit that matters: 0 and 65536 fall back, 65535
// passes. ":070" is read as decimal 70, not octal, and the service name "http" is not looked up.
TEST(PortOf, ParsesPortOrFallsBack) {
  struct Case {
    std::string_view addr;
    int want;
  } cases[] = {
      {":9099", 9099}, {"0.0.0.0:8443", 8443}, {"8443", 8443},         {":8443", 8443},
      {"[::]:443", 443}, {":0", 9099},         {"localhost:http", 9099}, {":65536", 9099},
      {":65535", 65535}, {"", 9099},           {":070", 70},             {"host:", 9099},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(PortOf(c.addr), c.want);
  }
}

TEST(PeerIsLocalIn, LoopbackOrInsideOwnNetworks) {
  std::vector<IPNet> nets{net("192.168.1.20/24"), net("2001:db8:1::5/64")};
  struct Case {
    std::string_view peer;
    bool want;
  } cases[] = {
      {"192.168.1.77:5000", true},  {"192.168.2.1:5000", false},     {"[::1]:9099", true},
      {"127.8.9.10:1", true},       {"[::ffff:192.168.1.9]:80", true}, {"[::ffff:127.0.0.1]:80", true},
      {"[fe80::1%eth0]:80", false}, {"[2001:db8:1::9]:1", true},     {"[2001:db8:2::9]:1", false},
      {"phone.lan:80", false},      {"[::1]", true},                 {"192.168.1.5", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(PeerIsLocalIn(c.peer, nets), c.want);
  }
}

// A host with Ethernet, a down and a not-running interface, a bridge, and three kinds of tunnel.
class LanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing a file below "device" creates the directory, and its existence is all that
    // `IfacePhysical` tests; the vendor text is not read.
    sys_.Write("eth0/device/vendor", "0x8086\n");
    sys_.Write("usb0/device/vendor", "0x0bda\n");
    sys_.Write("docker0/uevent", "DEVTYPE=bridge\nINTERFACE=docker0\n");
    // DEVTYPE stands on the second line here, so the search has to go past lines with other keys.
    sys_.Write("wg0/uevent", "INTERFACE=wg0\nDEVTYPE=wireguard\n");
    sys_.Write("tun0/tun_flags", "0x1002\n");
    sys_.Write("tun0/uevent", "INTERFACE=tun0\n");

    NetIface lo = iface("lo", {"127.0.0.1/8", "::1/128"});
    lo.loopback = true;
    NetIface eth1 = iface("eth1", {"10.5.0.1/24"});
    eth1.up = false;
    NetIface ppp0 = iface("ppp0", {"10.6.0.1/32"});
    ppp0.pointToPoint = true;
    // The order matters: `docker0` precedes both physical interfaces, which makes the reordering
    // in `LanEndpoints` visible, and the watch test removes `eth0` by its index 2.
    ifaces_ = {lo,
               iface("docker0", {"172.17.0.1/16"}),
               iface("eth0", {"192.168.1.20/24", "169.254.10.10/16", "fe80::1/64", "2001:db8:1::5/64"}),
               iface("wg0", {"10.8.0.1/24"}),
               iface("tun0", {"10.7.0.1/24"}),
               iface("wlan0", {"10.9.0.2/24"}, /*running=*/false),
               eth1,
               ppp0,
               iface("usb0", {"10.1.0.2/24"})};
    env_.sysNet = sys_.Path();
    // Copies `ifaces_` at each call, so changes made after `SetUp` show up in the next listing.
    env_.list = [this] { return Result<std::vector<NetIface>>(ifaces_); };
  }

  TempDir sys_;
  std::vector<NetIface> ifaces_;
  NetEnv env_;
};

// Each rejected peer lies inside a network configured on some interface, so a false answer comes
// from the interface or link-local filter and not from a missing subnet.
TEST_F(LanFixture, PeerIsLocalExcludesTunnelsDownAndLinkLocal) {
  struct Case {
    std::string_view peer;
    bool want;
  } cases[] = {
      {"192.168.1.50:1", true},  // Ethernet subnet
      {"172.17.5.5:1", true},    // bridge: not a tunnel
      {"10.9.0.7:1", true},      // up but not running still counts
      {"10.1.0.9:1", true},
      {"[2001:db8:1::77]:1", true},
      {"10.8.0.5:1", false},      // WireGuard
      {"10.7.0.5:1", false},      // TUN
      {"10.6.0.1:1", false},      // point-to-point
      {"10.5.0.7:1", false},      // interface down
      {"169.254.3.3:1", false},   // link-local network of eth0
      {"[fe80::2]:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(PeerIsLocal(c.peer, env_), c.want);
  }
}

TEST_F(LanFixture, SubnetWatchListsAgainOnlyAfterAnEvent) {
  int listed = 0;
  // The original lister is copied out first; a wrapper calling `env_.list` would call itself.
  auto list = env_.list;
  env_.list = [&] {
    listed++;
    return list();
  };
  // The watch owns and closes `sv[0]`; the test keeps `sv[1]` to send events and closes it at the
  // end.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  auto w = SubnetWatch::WithEvents(env_, sv[0]);
  EXPECT_TRUE(w->PeerIsLocal("192.168.1.50:1"));
  EXPECT_FALSE(w->PeerIsLocal("10.8.0.5:1"));
  EXPECT_TRUE(w->PeerIsLocal("127.0.0.1:1"));
  EXPECT_FALSE(w->PeerIsLocal("not an address"));
  // Only the first call listed. The second found the socket empty and used the kept networks; the
  // loopback and the unparsable peer were answered before the socket was looked at.
  EXPECT_EQ(listed, 1);

  ifaces_.erase(ifaces_.begin() + 2);  // eth0 goes away, and the kernel says so (twice)
  ASSERT_EQ(::send(sv[1], "x", 1, 0), 1);
  ASSERT_EQ(::send(sv[1], "y", 1, 0), 1);
  EXPECT_FALSE(w->PeerIsLocal("192.168.1.50:1"));
  EXPECT_TRUE(w->PeerIsLocal("10.1.0.9:1"));
  // Both datagrams were drained by the first call after them, so two events cost one listing, and
  // the `usb0` peer was answered from it.
  EXPECT_EQ(listed, 2);

  // A failed listing answers "not local" but is not kept: the next call lists again without an event.
  bool fail = true;
  int flakyListed = 0;
  auto flaky = env_;
  flaky.list = [&] {
    flakyListed++;
    if (fail) return Result<std::vector<NetIface>>(Error("getifaddrs: Too many open files"));
    return list();
  };
  int sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv2), 0);
  auto f = SubnetWatch::WithEvents(flaky, sv2[0]);
  EXPECT_FALSE(f->PeerIsLocal("10.1.0.9:1"));
  fail = false;
  EXPECT_TRUE(f->PeerIsLocal("10.1.0.9:1"));
  EXPECT_TRUE(f->PeerIsLocal("10.1.0.9:1"));
  // The first call listed and failed, the second listed again and succeeded, and the third used
  // the kept result: 2 in all.
  EXPECT_EQ(flakyListed, 2);
  ::close(sv[1]);
  ::close(sv2[1]);

  // On the kernel's own events: same answers as a fresh listing.
  auto real = SubnetWatch::New(env_);
  // The networks still come from the canned lister, now without `eth0`; kernel events decide only
  // when it is called. The answers are therefore the same if the netlink socket cannot be opened.
  EXPECT_FALSE(real->PeerIsLocal("192.168.1.50:1"));
  EXPECT_FALSE(real->PeerIsLocal("[2001:db8:1::77]:1"));
  EXPECT_TRUE(real->PeerIsLocal("10.1.0.9:1"));
}

TEST_F(LanFixture, EndpointsPutPhysicalInterfacesFirst) {
  std::vector<std::string> got;
  for (const LanAddr& a : LanEndpoints(env_)) got.push_back(a.ip + "@" + a.iface + (a.physical ? "+" : ""));
  // `wlan0` is missing because it is not running, although its subnet counts for peers. The two
  // link-local addresses of `eth0` are gone while its other two remain.
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.20@eth0+", "2001:db8:1::5@eth0+", "10.1.0.2@usb0+",
                                           "172.17.0.1@docker0"}));
  EXPECT_EQ(LanAddrs(env_),
            (std::vector<std::string>{"192.168.1.20", "2001:db8:1::5", "10.1.0.2", "172.17.0.1"}));
  EXPECT_EQ(LanIPv4(env_), "192.168.1.20");
}

TEST_F(LanFixture, LanIPv4SkipsIPv6AndMayComeFromVirtualInterface) {
  // `eth0` is still physical through the sysfs tree from `SetUp`, so its IPv6 address comes first
  // and has to be passed over.
  ifaces_ = {iface("eth0", {"2001:db8:1::5/64"}), iface("docker0", {"172.17.0.1/16"})};
  EXPECT_EQ(LanIPv4(env_), "172.17.0.1");
  ifaces_ = {iface("eth0", {"2001:db8:1::5/64"})};
  EXPECT_EQ(LanIPv4(env_), "");
}

TEST_F(LanFixture, ListingFailureGivesEmptyLists) {
  env_.list = [] { return Result<std::vector<NetIface>>(Error("getifaddrs: no")); };
  EXPECT_TRUE(LanEndpoints(env_).empty());
  EXPECT_TRUE(LocalSubnets(env_).empty());
  EXPECT_EQ(LanIPv4(env_), "");
  // Loopback needs no interface list, so it stays local when listing fails, while the Ethernet
  // peer does not.
  EXPECT_TRUE(PeerIsLocal("[::1]:80", env_));
  EXPECT_FALSE(PeerIsLocal("192.168.1.50:80", env_));
}

TEST(IsTunnelIface, ReadsFlagsAndSysfs) {
  TempDir sys;
  // The blanks and the tab around the value must be trimmed before the comparison.
  sys.Write("a/uevent", "DEVTYPE=  wireguard \t\n");
  sys.Write("b/uevent", "DEVTYPE=vlan\nDEVTYPE=wireguard\n");  // only the first DEVTYPE line counts
  sys.Write("c/uevent", "INTERFACE=c\n");
  sys.Write("d/tun_flags", "0x1001\n");
  // The lister is left empty because tunnel detection reads only the interface's flag and sysfs.
  NetEnv env{.list = {}, .sysNet = sys.Path()};
  struct Case {
    std::string name;
    bool ptp;
    bool want;
  } cases[] = {
      {"a", false, true}, {"b", false, false}, {"c", false, false}, {"d", false, true},
      {"wg0", false, false},  // the name plays no part
      {"c", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "c" runs twice with the same "uevent", which has no DEVTYPE line, so the point-to-point flag
    // alone changes the answer. "wg0" has no directory in this tree.
    NetIface i{.name = c.name, .up = true, .pointToPoint = c.ptp, .addrs = {}};
    EXPECT_EQ(IsTunnelIface(i, env), c.want);
  }
}

TEST(ListInterfaces, ReadsLoopbackWithItsMask) {
  auto ifaces = ListInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().Text();
  for (const NetIface& i : *ifaces) {
    if (!i.loopback) continue;
    for (const IPNet& n : i.addrs) {
      if (n.ip.v4 && n.ip.String() == "127.0.0.1") {
        EXPECT_EQ(n.prefixLen, 8);
        EXPECT_TRUE(i.up);
        return;
      }
    }
  }
  GTEST_SKIP() << "no IPv4 loopback interface on this machine";
}

}  // namespace
}  // namespace tarvik::core
