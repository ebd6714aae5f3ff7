#include "core/clients.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/file_io.h"
#include "core/config.h"
#include "tests/support/temp_dir.h"

namespace tarvik::core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::TempDir;

constexpr std::string_view kNoWindow = "当前没有开着的注册窗口";
const system_clock::time_point kT = system_clock::from_time_t(1'700'000'000);

struct TestCert {
  std::string pem;
  std::string der;
};

TestCert makeCert(const std::string& host) {
  auto pair = GenerateCertFrom({}, {host, {}, system_clock::now()});
  EXPECT_TRUE(pair);
  return {pair->certPEM, PemDecodeFirst(pair->certPEM)->bytes};
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777u;
}

size_t filesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class ClientStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewClientStore(conf_.Path());
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }

  TempDir conf_;
  std::unique_ptr<ClientStore> store_;
};

TEST_F(ClientStoreTest, EnrollStoresCertificateAndClosesWindow) {
  TestCert cert = makeCert("phone");
  EXPECT_EQ(modeOf(conf_ / "clients"), 0700u);
  ASSERT_TRUE(OpenEnrollment(conf_.Path(), "ABCD1234", minutes(5), kT));
  EXPECT_EQ(modeOf(conf_ / "enroll.json"), 0600u);
  EXPECT_FALSE(store_->Verify(cert.der));

  // At the very second of expiry the window is still open.
  auto r = store_->Enroll(conf_.Path(), "ABCD1234", "pixel_8", cert.pem,
                          kT + minutes(5) + std::chrono::milliseconds(999));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadFile(conf_ / "clients/pixel_8.pem").value_or(""), cert.pem);
  EXPECT_EQ(modeOf(conf_ / "clients/pixel_8.pem"), 0600u);
  EXPECT_FALSE(Exists(conf_ / "enroll.json"));
  EXPECT_EQ(store_->Verify(cert.der), "pixel_8");
  EXPECT_EQ(store_->Count(), 1u);

  // One window, one device.
  auto again = store_->Enroll(conf_.Path(), "ABCD1234", "pixel_9", makeCert("other").pem, kT);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kNoWindow);
  EXPECT_EQ(store_->Count(), 1u);
}

TEST(ClientStore, EnrollRejectsWithPreciseReason) {
  const TestCert cert = makeCert("phone");
  const std::string keyPEM = "-----BEGIN PRIVATE KEY-----\naGk=\n-----END PRIVATE KEY-----\n";
  const std::string open = R"({"code":"ABCD1234","expires":1700000300})";
  struct Case {
    std::string name;
    std::optional<std::string> window;  // enroll.json text; nullopt: no file
    std::string code, device, cert;
    std::string_view wantErr;
    bool windowStays;
  } cases[] = {
      {"no window", std::nullopt, "ABCD1234", "pixel_8", cert.pem, kNoWindow, false},
      {"undecodable window", "{", "ABCD1234", "pixel_8", cert.pem, kNoWindow, true},
      {"window without code", R"({"expires":1700000300})", "", "pixel_8", cert.pem, kNoWindow, true},
      {"window with empty code", R"({"code":"","expires":1700000300})", "", "pixel_8", cert.pem, kNoWindow, true},
      {"expired", R"({"code":"ABCD1234","expires":1699999999})", "ABCD1234", "pixel_8", cert.pem, "注册窗口已过期",
       false},
      {"wrong code", open, "ABCD1235", "pixel_8", cert.pem, "注册码不对", true},
      {"code prefix", open, "ABCD123", "pixel_8", cert.pem, "注册码不对", true},
      {"private key block", open, "ABCD1234", "pixel_8", keyPEM, "提交的不是合法的证书 PEM", true},
      {"no PEM", open, "ABCD1234", "pixel_8", "hello", "提交的不是合法的证书 PEM", true},
      {"empty name", open, "ABCD1234", "", cert.pem, "设备名不合法", true},
      {"33 characters", open, "ABCD1234", std::string(33, 'a'), cert.pem, "设备名不合法", true},
      {"blank", open, "ABCD1234", "pixel 8", cert.pem, "设备名不合法", true},
      {"dot", open, "ABCD1234", "pixel.8", cert.pem, "设备名不合法", true},
      {"path", open, "ABCD1234", "../x", cert.pem, "设备名不合法", true},
      {"non-ASCII letter", open, "ABCD1234", "pixelé", cert.pem, "设备名不合法", true},
      {"taken name", open, "ABCD1234", "taken", cert.pem, "这个设备名已经登记过了", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir conf;
    auto store = NewClientStore(conf.Path());
    ASSERT_TRUE(store);
    if (c.window) conf.Write("enroll.json", *c.window);
    conf.Write("clients/taken.pem", "old");

    auto r = (*store)->Enroll(conf.Path(), c.code, c.device, c.cert, kT);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.wantErr);
    EXPECT_EQ(Exists(conf / "enroll.json"), c.windowStays);
    EXPECT_EQ(filesIn(conf / "clients"), 1u);
    EXPECT_EQ(ReadFile(conf / "clients/taken.pem").value_or(""), "old");
    EXPECT_FALSE((*store)->Verify(cert.der));
  }
}

TEST_F(ClientStoreTest, ConcurrentEnrollmentsAdmitOneDevice) {
  ASSERT_TRUE(OpenEnrollment(conf_.Path(), "ABCD1234", minutes(5), kT));
  constexpr int kRequests = 8;
  std::vector<TestCert> certs;
  for (int i = 0; i < kRequests; i++) certs.push_back(makeCert("phone" + std::to_string(i)));
  std::atomic<int> ok = 0, noWindow = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; i++) {
    threads.emplace_back([&, i] {
      auto r = store_->Enroll(conf_.Path(), "ABCD1234", "dev" + std::to_string(i), certs[i].pem, kT);
      if (r) {
        ok++;
      } else if (r.error().Text() == kNoWindow) {
        noWindow++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(noWindow, kRequests - 1);
  EXPECT_EQ(store_->Count(), 1u);
  EXPECT_EQ(filesIn(conf_ / "clients"), 1u);
}

TEST_F(ClientStoreTest, VerifyFollowsHandEditsOfTheDirectory) {
  TestCert a = makeCert("a"), b = makeCert("b");
  EXPECT_FALSE(store_->Verify(""));

  conf_.Write("clients/a.pem", a.pem);
  EXPECT_EQ(store_->Verify(a.der), "a");  // picked up without an explicit reload

  // Only "*.pem" files with a PEM block count; the later name wins for a repeated certificate.
  conf_.Write("clients/b.pem", b.pem);
  conf_.Write("clients/c.pem", "junk before\n" + b.pem);
  conf_.Write("clients/notes.txt", a.pem);
  conf_.Write("clients/broken.pem", "no block here");
  conf_.Write("clients/sub.pem/x.pem", a.pem);
  EXPECT_EQ(store_->Verify(b.der), "c");
  EXPECT_EQ(store_->Count(), 2u);

  // Deleting a file revokes that device at the next check.
  ASSERT_EQ(unlink((conf_ / "clients/a.pem").c_str()), 0);
  EXPECT_FALSE(store_->Verify(a.der));
  EXPECT_EQ(store_->Verify(b.der), "c");
}

TEST(NewClientStore, ReportsUnusableDirectory) {
  TempDir tmp;
  tmp.Write("conf", "a file, not a directory");
  EXPECT_FALSE(NewClientStore(tmp / "conf"));
  auto nested = NewClientStore(tmp / "a/b");
  ASSERT_TRUE(nested);
  EXPECT_EQ(modeOf(tmp / "a/b/clients"), 0700u);
}

}  // namespace
}  // namespace tarvik::core
