#include "base/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(HostPort, Split) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {":9099", true, "", "9099"},
      {"0.0.0.0:8443", true, "0.0.0.0", "8443"},
      {"[::]:9099", true, "::", "9099"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"host:", true, "host", ""},
      {"localhost:http", true, "localhost", "http"},
      {"8443", false, "", ""},
      {"[::1]", false, "", ""},
      {"", false, "", ""},
      {"::", false, "", ""},
      {"::1", false, "", ""},
      {"a:b:c", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a]:80", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  EXPECT_NE(SplitHostPort("8443").error().Text().find("missing port"), std::string::npos);
  EXPECT_NE(SplitHostPort("a:b:c").error().Text().find("too many colons"), std::string::npos);
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

TEST(IP, ParseAndText) {
  struct Case {
    std::string in;
    std::optional<std::string> text;
    bool v4 = false, loopback = false, linkLocal = false;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true, true, false},
      {"127.9.8.7", "127.9.8.7", true, true, false},
      {"::ffff:127.0.0.1", "127.0.0.1", true, true, false},
      {"::FFFF:169.254.1.1", "169.254.1.1", true, false, true},
      {"::1", "::1", false, true, false},
      {"FE80:0:0:0:0:0:0:1", "fe80::1", false, false, true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, false, false},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false, false, false},  // one zero group stays
      {"2001:0db8::0001", "2001:db8::1", false, false, false},
      {"::", "::", false, false, false},
      {"::1.2.3.4", "::102:304", false, false, false},
      {"fe80::1%eth0", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {std::string("1.2.3.4\0", 8), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.text.has_value());
    if (!ip) continue;
    EXPECT_EQ(ip->String(), *c.text);
    EXPECT_EQ(ip->v4, c.v4);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal);
  }
}

TEST(IP, NetworksAndSockaddr) {
  IPNet lan{*ParseIP("192.168.1.0"), 24};
  EXPECT_TRUE(lan.Contains(*ParseIP("192.168.1.77")));
  EXPECT_TRUE(lan.Contains(*ParseIP("::ffff:192.168.1.77")));
  EXPECT_FALSE(lan.Contains(*ParseIP("192.168.2.1")));
  IPNet odd{*ParseIP("10.0.0.0"), 9};
  EXPECT_TRUE(odd.Contains(*ParseIP("10.127.0.1")));
  EXPECT_FALSE(odd.Contains(*ParseIP("10.128.0.1")));
  IPNet v6{*ParseIP("fd00::"), 8};
  EXPECT_TRUE(v6.Contains(*ParseIP("fd12::1")));
  EXPECT_FALSE(v6.Contains(*ParseIP("10.0.0.1")));

  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.1.2.3", &sa6.sin6_addr), 1);
  auto ip = IPFromSockaddr(reinterpret_cast<sockaddr*>(&sa6));
  ASSERT_TRUE(ip.has_value());
  EXPECT_TRUE(ip->v4);
  EXPECT_EQ(ip->String(), "10.1.2.3");
}

TEST(SockaddrText, HostAndPortOfEachFamily) {
  sockaddr_in sa4{};
  sa4.sin_family = AF_INET;
  sa4.sin_port = htons(8443);
  ASSERT_EQ(inet_pton(AF_INET, "192.168.1.7", &sa4.sin_addr), 1);
  EXPECT_EQ(SockaddrText(&sa4), "192.168.1.7:8443");

  struct Case {
    std::string addr;
    uint32_t scope;
    std::string want;
  } cases[] = {
      {"2001:db8::1", 0, "[2001:db8::1]:9099"},
      {"::ffff:10.1.2.3", 0, "10.1.2.3:9099"},  // IPv4-mapped: the IPv4 form, no brackets
      {"::ffff:10.1.2.3", 7, "10.1.2.3:9099"},
      {"fe80::1", 4000000000u, "[fe80::1%4000000000]:9099"},  // no interface of that index: the number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(9099);
    sa6.sin6_scope_id = c.scope;
    ASSERT_EQ(inet_pton(AF_INET6, c.addr.c_str(), &sa6.sin6_addr), 1);
    EXPECT_EQ(SockaddrText(&sa6), c.want);
  }

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(SockaddrText(&other), "");
}

}  // namespace
}  // namespace tarvik
