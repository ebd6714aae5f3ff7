/*
 * Checks the pairing and enrollment printouts byte for byte and reads the drawn QR codes back. The
 * fixture replaces the interface list, the sysfs directory and the host name, so address guesses
 * do not depend on the machine running the tests. Expected blocks embed RenderQR's own output,
 * while a separate test proves that output by turning the characters back into modules and passing
 * them to zbarimg. The enrollment tests use a temporary directory and compare the window file with
 * the printed code.
 */
#include "core/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "base/file_io.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tarvik::core {
namespace {

using testing::RunProcess;
using testing::TempDir;

// Dereferences the parse result unchecked, so pass only literals that parse.
IPNet ipnet(std::string_view ip, int bits) { return IPNet{*ParseIP(ip), bits}; }

// A host whose Ethernet card holds 192.168.1.20 and 2001:db8::20, with a Docker bridge beside it.
class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives eth0 a device entry under the temporary sysfs root; docker0 has none, though it is
    // listed first.
    sys_.Write("eth0/device/vendor", "0x8086\n");
    ifaces_ = {
        {.name = "docker0", .up = true, .running = true, .addrs = {ipnet("172.17.0.1", 16)}},
        {.name = "eth0", .up = true, .running = true, .addrs = {ipnet("192.168.1.20", 24), ipnet("2001:db8::20", 64)}},
    };
    env_.net.sysNet = sys_.Path();
    // Reads ifaces_ at each call, so a test can change the interfaces after SetUp and the next
    // lookup sees it.
    env_.net.list = [this] { return Result<std::vector<NetIface>>(ifaces_); };
    env_.hostname = [] { return std::string("my box"); };
    // Contains - and _, which query escaping leaves as they are, so the token looks the same in
    // its labelled line and in the pairing string.
    cfg_.token = "Tok3n-_AbCdEfGhIjKlMn";
  }

  TempDir sys_;
  std::vector<NetIface> ifaces_;
  PairingEnv env_;
  Config cfg_;
};

// Wildcard and missing hosts take eth0's IPv4 address, explicit hosts stay, and an IPv6 host comes
// back with one pair of brackets.
TEST_F(PairingTest, GuessTargetFillsWildcardHosts) {
  struct Case {
    std::string addr;
    std::string want;
  } cases[] = {
      {":9099", "192.168.1.20:9099"},          {"0.0.0.0:8443", "192.168.1.20:8443"},
      {"[::]:9099", "192.168.1.20:9099"},      {"9099", "192.168.1.20:9099"},
      {"[2001:db8::20]:9099", "[2001:db8::20]:9099"}, {"10.0.0.1:1", "10.0.0.1:1"},
      {"localhost:9099", "localhost:9099"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(GuessTarget(c.addr, env_.net), c.want);
  }
  // With no interface left there is no LAN address to find, and the guess falls back to loopback.
  ifaces_.clear();
  EXPECT_EQ(GuessTarget(":9099", env_.net), "127.0.0.1:9099");
}

// A blank is written %20 in the authority but + in a query value, and a colon stays in the first
// but becomes %3A in the second. An empty host still yields n=, while an empty lan drops l
// altogether.
TEST(PairingString, EscapesAuthorityAndValues) {
  struct Case {
    std::string shown, lan, host, want;
  } cases[] = {
      {"192.168.1.20:9099", "", "box", "trvk://192.168.1.20:9099?f=F&n=box&t=T"},
      {"a.example:443", "192.168.1.20:9099", "my box", "trvk://a.example:443?f=F&l=192.168.1.20%3A9099&n=my+box&t=T"},
      {"[2001:db8::1]:9099", "", "", "trvk://[2001:db8::1]:9099?f=F&n=&t=T"},
      {"a b/c:1", "", "ü", "trvk://a%20b%2Fc:1?f=F&n=%C3%BC&t=T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PairingString(c.shown, "F", c.lan, c.host, "T"), c.want);
  }
}

TEST_F(PairingTest, PrintsPairingBlock) {
  const std::string tail =
      "换地址（比如公网域名）时手机端只改主机名即可，token 和指纹不变。\n"
      "重新打印这段信息: tarvik-agent -pair\n"
      "\n";
  const std::string fp = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // eth0's addresses come before docker0's although docker0 is first in the list, so the expected
  // order is not simply the listing order.
  const std::string local = "\n本机地址: 192.168.1.20  2001:db8::20  172.17.0.1\n";
  struct Case {
    std::string name;
    std::string addr, advertise;
    bool firstRun;
    bool noAddrs;
    std::string head;  // everything before the QR code
    std::string ps;    // the pairing string the QR code must carry
    std::string rest;  // everything after it
  } cases[] = {
      {"advertise unset", ":9099", "", false, false,
       "\n=== 配对信息 ===\n"
       "地址      : 192.168.1.20:9099\n"
       "token     : Tok3n-_AbCdEfGhIjKlMn\n"
       "证书指纹  : " + fp + "\n"
       "配对串    : trvk://192.168.1.20:9099?f=" + fp + "&n=my+box&t=Tok3n-_AbCdEfGhIjKlMn\n",
       "trvk://192.168.1.20:9099?f=" + fp + "&n=my+box&t=Tok3n-_AbCdEfGhIjKlMn", local + tail},
      {"advertise set, first run", ":9099", "agent.example.org:443", true, false,
       "\n首次运行，已生成新的 token 和自签证书。\n"
       "\n=== 配对信息 ===\n"
       "地址      : agent.example.org:443\n"
       "内网地址  : 192.168.1.20:9099\n"
       "token     : Tok3n-_AbCdEfGhIjKlMn\n"
       "证书指纹  : " + fp + "\n"
       "配对串    : trvk://agent.example.org:443?f=" + fp + "&l=192.168.1.20%3A9099&n=my+box&t=Tok3n-_AbCdEfGhIjKlMn\n",
       "trvk://agent.example.org:443?f=" + fp + "&l=192.168.1.20%3A9099&n=my+box&t=Tok3n-_AbCdEfGhIjKlMn",
       local + tail},
      {"advertise equal to the guessed address", "0.0.0.0:9099", "192.168.1.20:9099", false, false,
       "\n=== 配对信息 ===\n"
       "地址      : 192.168.1.20:9099\n"
       "token     : Tok3n-_AbCdEfGhIjKlMn\n"
       "证书指纹  : " + fp + "\n"
       "配对串    : trvk://192.168.1.20:9099?f=" + fp + "&n=my+box&t=Tok3n-_AbCdEfGhIjKlMn\n",
       "trvk://192.168.1.20:9099?f=" + fp + "&n=my+box&t=Tok3n-_AbCdEfGhIjKlMn", local + tail},
      {"no local address", "[::]:9099", "", false, true,
       "\n=== 配对信息 ===\n"
       "地址      : 127.0.0.1:9099\n"
       "token     : Tok3n-_AbCdEfGhIjKlMn\n"
       "证书指纹  : " + fp + "\n"
       "配对串    : trvk://127.0.0.1:9099?f=" + fp + "&n=my+box&t=Tok3n-_AbCdEfGhIjKlMn\n",
       "trvk://127.0.0.1:9099?f=" + fp + "&n=my+box&t=Tok3n-_AbCdEfGhIjKlMn", tail},
  };
  const auto all = ifaces_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ifaces_ = c.noAddrs ? std::vector<NetIface>{} : all;
    std::ostringstream out;
    PrintPairing(out, cfg_, fp, c.addr, c.advertise, c.firstRun, env_);
    auto qr = RenderQR(c.ps);
    ASSERT_TRUE(qr);
    EXPECT_EQ(out.str(), c.head + "\n" + *qr + c.rest);
  }
}

// Splits the drawing back into modules: true for dark. Each line holds two module rows; with an odd
// number of rows the last line holds one.
std::vector<std::vector<bool>> modules(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::istringstream in(drawing);
  for (std::string line; std::getline(in, line);) {
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < line.size();) {
      // A blank is one byte for two dark modules; each block character takes three bytes in UTF-8,
      // hence the steps of 1 and 3.
      if (line[i] == ' ') {
        upper.push_back(true), lower.push_back(true), i++;
        continue;
      }
      std::string ch = line.substr(i, 3);
      i += 3;
      // The drawn half is light, so a lower half block means the upper module is dark, and the
      // other way round.
      upper.push_back(ch == "▄");
      lower.push_back(ch == "▀");
      EXPECT_TRUE(ch == "█" || ch == "▀" || ch == "▄") << ch;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  // Rows were added in pairs, but a QR drawing has an odd count: 15 lines give 30 rows for 29
  // columns, and the surplus one goes.
  if (!rows.empty() && rows.size() > rows[0].size()) rows.pop_back();
  return rows;
}

// Decodes the drawing with zbarimg; nullopt when the tool is not installed.
std::optional<std::string> decodeQR(const std::string& drawing) {
  // Returns nullopt only for a missing tool; a failed decode gives an empty string, so it fails
  // the comparison instead of skipping the test.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) return std::nullopt;
  auto rows = modules(drawing);
  TempDir tmp;
  // Each module becomes a square of 4 by 4 pixels; in the plain PBM format 1 is black, which
  // matches true for dark.
  const int scale = 4;
  std::ofstream pbm(tmp / "qr.pbm");
  pbm << "P1\n" << rows[0].size() * scale << " " << rows.size() * scale << "\n";
  for (const auto& row : rows) {
    for (int r = 0; r < scale; r++) {
      for (bool dark : row) {
        for (int k = 0; k < scale; k++) pbm << (dark ? "1 " : "0 ");
      }
      pbm << "\n";
    }
  }
  // Flushes the image to disk before zbarimg opens it.
  pbm.close();
  // Only the decoded text: zbarimg's own messages go to standard error, which is dropped.
  auto run = RunProcess({"sh", "-c", "zbarimg -q --raw \"$1\" 2>/dev/null", "sh", tmp / "qr.pbm"});
  std::string got = run.exitCode == 0 ? run.output : "";
  if (!got.empty() && got.back() == '\n') got.pop_back();
  return got;
}

TEST(RenderQR, DrawsDecodableCodeWithQuietZone) {
  for (std::string payload :
       {std::string("trvk://192.168.1.20:9099?f=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU&l=10.0.0.1%3A9099"
                    "&n=my+box&t=Tok3n-_AbCdEfGhIjKlMn"),
        std::string("trvkctl://0123ABCD")}) {
    SCOPED_TRACE(payload);
    auto drawing = RenderQR(payload);
    ASSERT_TRUE(drawing);
    auto rows = modules(*drawing);
    const size_t n = rows.size();
    // The smallest symbol is 21 modules wide, plus 4 quiet modules on each side: at least 29.
    ASSERT_GT(n, 8u + 21u - 1);
    for (const auto& row : rows) ASSERT_EQ(row.size(), n);
    for (size_t i = 0; i < n; i++) {
      for (size_t q = 0; q < 4; q++) {
        EXPECT_FALSE(rows[q][i] || rows[n - 1 - q][i] || rows[i][q] || rows[i][n - 1 - q]) << "quiet zone";
      }
    }
    EXPECT_TRUE(rows[4][4]) << "finder pattern corner is dark";
    auto decoded = decodeQR(*drawing);
    if (!decoded) GTEST_SKIP() << "zbarimg not installed";
    EXPECT_EQ(*decoded, payload);
  }
  EXPECT_FALSE(RenderQR(std::string(3000, 'x')));  // too long for any version
}

TEST(NewEnrollCode, EightCrockfordCharacters) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<char> seen;
  // 8000 draws over 32 symbols make it practically impossible for a reachable symbol to stay
  // unseen.
  for (int i = 0; i < 1000; i++) {
    auto code = NewEnrollCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 8u);
    for (char c : *code) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << *code;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), alphabet.size());  // every symbol reachable: all five low bits are used
}

TEST(PrintEnrollment, OpensWindowAndPrintsBlock) {
  TempDir conf;
  const time_t t = 1'700'000'000;
  std::ostringstream out;
  auto r = PrintEnrollment(out, conf.Path(), std::chrono::system_clock::from_time_t(t));
  ASSERT_TRUE(r) << r.error().Text();

  auto window = ReadFile(conf / "enroll.json");
  ASSERT_TRUE(window);
  // Compares lengths first, so that the substr below surely finds the code: the text before it is
  // 9 characters long.
  ASSERT_EQ(window->size(), std::string(R"({"code":"XXXXXXXX","expires":1700000300})").size()) << *window;
  std::string code = window->substr(9, 8);
  EXPECT_EQ(*window, R"({"code":")" + code + R"(","expires":1700000300})");
  struct stat st {};
  ASSERT_EQ(stat((conf / "enroll.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0600u);

  // Formatted in local time like the printout, so the test passes in any time zone.
  time_t closes = t + 300;
  std::tm local{};
  localtime_r(&closes, &local);
  char hms[16];
  strftime(hms, sizeof hms, "%H:%M:%S", &local);
  auto qr = RenderQR("trvkctl://" + code);
  ASSERT_TRUE(qr);
  EXPECT_EQ(out.str(), "\n=== 控制通道注册窗口 ===\n"
                       "注册码    : " + code + "\n"
                       "有效期至  : " + hms + "（5m0s 后关闭）\n"
                       "\n" + *qr +
                       "\n在窗口关闭前用手机扫码，App 会把它在 Keystore 里生成的证书交上来。\n"
                       "窗口是一次性的：登记成功一台设备后立刻失效，再要登记就重新跑一次。\n"
                       "重开窗口: tarvik-agent -pair-control\n"
                       "\n");
}

TEST(PrintEnrollment, WindowFailurePrintsNothing) {
  TempDir tmp;
  std::ostringstream out;
  // The parent directory does not exist, so the window cannot be opened; the untouched stream
  // shows that no code was displayed without one.
  EXPECT_FALSE(PrintEnrollment(out, tmp / "missing/dir"));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tarvik::core
