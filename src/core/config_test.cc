#include "core/config.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

#include "base/crypto.h"
#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace tarvik::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct FileState {
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  unsigned mode = 0;
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_mode & 07777u};
}

std::string readAll(const std::string& path) { return ReadFile(path).value_or("<unreadable>"); }

std::string agentFileText(const std::string& token) {
  return "{\n  \"token\": \"" + token + "\",\n  \"CertPEM\": null,\n  \"KeyPEM\": null\n}";
}

bool isBase64URL(std::string_view s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

bool keyMatches(X509* cert, const std::string& keyPEM) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  return key && X509_check_private_key(cert, key.get()) == 1;
}

TEST(LoadOrInit, FirstRunCreatesIdentitySecondRunWritesNothing) {
  TempDir tmp;
  const std::string dir = tmp / "home/.config/tarvik";
  auto first = LoadOrInit(dir, {});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->firstRun);
  const Config& cfg = first->cfg;
  EXPECT_EQ(cfg.dir, dir);

  EXPECT_EQ(stateOf(dir).mode, 0700u);
  for (auto name : {"agent.json", "cert.pem", "key.pem"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stateOf(dir + "/" + name).mode, 0600u);
  }
  EXPECT_EQ(cfg.token.size(), 22u);
  EXPECT_TRUE(isBase64URL(cfg.token)) << cfg.token;
  EXPECT_EQ(readAll(dir + "/agent.json"), agentFileText(cfg.token));
  EXPECT_EQ(readAll(dir + "/cert.pem"), cfg.certPEM);
  EXPECT_EQ(readAll(dir + "/key.pem"), cfg.keyPEM);
  EXPECT_TRUE(cfg.keyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto fp = CertFingerprint(cfg.certPEM);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 43u);
  EXPECT_TRUE(isBase64URL(*fp)) << *fp;
  X509Ptr cert = parseCert(cfg.certPEM);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(keyMatches(cert.get(), cfg.keyPEM));

  std::map<std::string, FileState> before;
  for (auto name : {"agent.json", "cert.pem", "key.pem"}) before[name] = stateOf(dir + "/" + name);
  auto second = LoadOrInit(dir, {"10.0.0.5"});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->firstRun);
  EXPECT_EQ(second->cfg.token, cfg.token);
  EXPECT_EQ(second->cfg.certPEM, cfg.certPEM);
  EXPECT_EQ(second->cfg.keyPEM, cfg.keyPEM);
  for (auto& [name, st] : before) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stateOf(dir + "/" + name), st);
  }
  // No temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

TEST(LoadOrInit, MissingKeyMakesNewPairAndKeepsToken) {
  TempDir tmp;
  auto first = LoadOrInit(tmp.Path(), {});
  ASSERT_TRUE(first);
  FileState agent = stateOf(tmp / "agent.json");
  ASSERT_EQ(unlink((tmp / "key.pem").c_str()), 0);

  auto second = LoadOrInit(tmp.Path(), {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->firstRun);
  EXPECT_EQ(second->cfg.token, first->cfg.token);
  EXPECT_EQ(stateOf(tmp / "agent.json"), agent);
  EXPECT_NE(*CertFingerprint(second->cfg.certPEM), *CertFingerprint(first->cfg.certPEM));
  EXPECT_EQ(readAll(tmp / "cert.pem"), second->cfg.certPEM);
  X509Ptr cert = parseCert(second->cfg.certPEM);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(keyMatches(cert.get(), readAll(tmp / "key.pem")));
  EXPECT_EQ(stateOf(tmp / "key.pem").mode, 0600u);
}

TEST(LoadOrInit, EmptyTokenGetsNewTokenCertificateUntouched) {
  TempDir tmp;
  auto first = LoadOrInit(tmp.Path(), {});
  ASSERT_TRUE(first);
  FileState cert = stateOf(tmp / "cert.pem"), key = stateOf(tmp / "key.pem");
  tmp.Write("agent.json", R"({"Token":"","CertPEM":null,"other":[1,2]})");

  auto second = LoadOrInit(tmp.Path(), {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->firstRun);
  EXPECT_EQ(second->cfg.token.size(), 22u);
  EXPECT_NE(second->cfg.token, first->cfg.token);
  EXPECT_EQ(readAll(tmp / "agent.json"), agentFileText(second->cfg.token));
  EXPECT_EQ(stateOf(tmp / "cert.pem"), cert);
  EXPECT_EQ(stateOf(tmp / "key.pem"), key);
}

TEST(LoadOrInit, ReturnsReadAndDecodeErrors) {
  TempDir tmp;
  tmp.Write("bad/agent.json", "{\"token\": 5}");
  tmp.Write("file", "x");
  tmp.Write("undecodable/agent.json", "{");
  for (auto rel : {"bad", "file", "undecodable"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(LoadOrInit(tmp / rel, {}));
  }
  EXPECT_FALSE(Exists(tmp / "undecodable/cert.pem"));  // nothing generated after a failed step
}

// Regression: an agent.json above the read cap was cut there and reported as a JSON decoding error
// ("unexpected end of JSON input"); a cut PEM file was used as it was. Each must be refused as too large.
TEST(LoadOrInit, IdentityFileOverTheCapIsTooLargeNotCut) {
  const std::string pad(16 * 1024 * 1024, 'x');
  for (auto name : {"agent.json", "cert.pem", "key.pem"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    ASSERT_TRUE(LoadOrInit(tmp.Path(), {}));
    // Valid as a whole: an unknown member in the agent file, text after the block in a PEM file.
    std::string text = readAll(tmp / name);
    if (text.ends_with("}")) {
      text.insert(text.size() - 1, ",\"pad\": \"" + pad + "\"");
    } else {
      text += pad;
    }
    tmp.Write(name, text);
    auto r = LoadOrInit(tmp.Path(), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "read " + tmp / name + ": file too large (over 16777216 bytes)");
  }
}

// Regression: a run killed while writing the identity left ".tmp-*" files (tokens, private keys) that no
// later run removed.
TEST(LoadOrInit, RemovesTemporaryFilesOfAKilledRun) {
  TempDir tmp;
  const std::string leftover = ".tmp-3f9a0c51d2e87b64";
  tmp.Write(leftover, "-----BEGIN PRIVATE KEY-----\n");
  tmp.Write("notes.tmp", "not ours");
  auto first = LoadOrInit(tmp.Path(), {});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(Exists(tmp / leftover));
  EXPECT_EQ(readAll(tmp / "notes.tmp"), "not ours");

  // Also when the identity is complete and nothing else is written.
  tmp.Write(leftover, "{\"token\":\"stale\"}");
  auto second = LoadOrInit(tmp.Path(), {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->firstRun);
  EXPECT_FALSE(Exists(tmp / leftover));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Path()), fs::directory_iterator()), 4);
}

struct CertView {
  std::string cn;
  std::vector<std::string> names;
  time_t notBefore = 0, notAfter = 0;
};

time_t asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

CertView viewCert(X509* x) {
  CertView v;
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  v.cn = cn;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      v.names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                             ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(g->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), buf, sizeof buf);
      v.names.push_back("IP:" + std::string(buf));
    }
  }
  GENERAL_NAMES_free(names);
  v.notBefore = asn1Time(X509_get0_notBefore(x));
  v.notAfter = asn1Time(X509_get0_notAfter(x));
  return v;
}

bool critical(X509* x, int nid) {
  return X509_EXTENSION_get_critical(X509_get_ext(x, X509_get_ext_by_NID(x, nid, -1))) == 1;
}

time_t utc(int y, int mon, int d, int h, int min, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  return timegm(&tm);
}

TEST(GenerateCert, NamesValidityAndUsage) {
  const auto now = std::chrono::system_clock::from_time_t(utc(2024, 2, 29, 12, 34, 56));
  const std::vector<std::string> sans{"10.0.0.5", "", "agent.example.org", "::ffff:10.0.0.6", "fe80::1%eth0"};
  struct Case {
    std::string host;
    std::string wantCN;
    std::vector<std::string> wantNames;
  } cases[] = {
      {"box", "tarvik agent on box",
       {"DNS:localhost", "DNS:box", "IP:10.0.0.5", "DNS:agent.example.org", "IP:10.0.0.6", "DNS:fe80::1%eth0",
        "IP:192.168.1.20", "IP:2001:db8::5", "IP:127.0.0.1", "IP:10.0.0.5", "IP:127.0.0.1", "IP:::1"}},
      {"", "tarvik agent on ",
       {"DNS:localhost", "IP:10.0.0.5", "DNS:agent.example.org", "IP:10.0.0.6", "DNS:fe80::1%eth0",
        "IP:192.168.1.20", "IP:2001:db8::5", "IP:127.0.0.1", "IP:10.0.0.5", "IP:127.0.0.1", "IP:::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // localIPs repeats addresses already named: duplicates are kept.
    auto pair =
        GenerateCertFrom(sans, {c.host, {"192.168.1.20", "2001:db8::5", "127.0.0.1", "10.0.0.5"}, now});
    ASSERT_TRUE(pair) << pair.error().Text();
    X509Ptr x = parseCert(pair->certPEM);
    ASSERT_TRUE(x);
    CertView v = viewCert(x.get());
    EXPECT_EQ(v.cn, c.wantCN);
    EXPECT_EQ(v.names, c.wantNames);
    EXPECT_EQ(v.notBefore, utc(2024, 2, 29, 11, 34, 56));
    EXPECT_EQ(v.notAfter, utc(2034, 3, 1, 12, 34, 56));  // 29 February 2034 does not exist

    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
    EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_TRUE(critical(x.get(), NID_key_usage));
    EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_TRUE(critical(x.get(), NID_basic_constraints));
    EXPECT_EQ(X509_check_ca(x.get()), 0);
    EXPECT_FALSE(critical(x.get(), NID_subject_alt_name));
    EXPECT_TRUE(keyMatches(x.get(), pair->keyPEM));
    char group[64] = {};
    EXPECT_EQ(EVP_PKEY_get_group_name(X509_get0_pubkey(x.get()), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
  }
}

TEST(GenerateCert, SerialsDifferAndNonASCIINameFails) {
  auto now = std::chrono::system_clock::now();
  auto a = GenerateCertFrom({}, {"h", {}, now});
  auto b = GenerateCertFrom({}, {"h", {}, now});
  ASSERT_TRUE(a && b);
  X509Ptr xa = parseCert(a->certPEM), xb = parseCert(b->certPEM);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())), 0);
  EXPECT_FALSE(GenerateCertFrom({"bücher.example"}, {"h", {}, now}));
}

TEST(CertFingerprint, IsTheHashOfTheGeneratedCertificatesDER) {
  auto pair = GenerateCertFrom({}, {"h", {}, std::chrono::system_clock::now()});
  ASSERT_TRUE(pair);
  X509Ptr x = parseCert(pair->certPEM);
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*CertFingerprint(pair->certPEM), FingerprintDER(std::string_view(reinterpret_cast<char*>(der), n)));
  OPENSSL_free(der);
}

TEST(LocalIPs, UpNonLoopbackWithoutLinkLocal) {
  auto ipnet = [](std::string_view s, int bits) { return IPNet{*ParseIP(s), bits}; };
  std::vector<NetIface> ifaces{
      {.name = "lo", .up = true, .loopback = true, .addrs = {ipnet("127.0.0.1", 8)}},
      {.name = "eth0", .up = true, .addrs = {ipnet("192.168.1.20", 24), ipnet("fe80::1", 64), ipnet("2001:db8::5", 64)}},
      {.name = "eth1", .addrs = {ipnet("10.5.0.1", 24)}},
      {.name = "wg0", .up = true, .pointToPoint = true, .addrs = {ipnet("10.8.0.1", 24), ipnet("169.254.1.1", 16)}},
  };
  NetEnv env{.list = [&] { return Result<std::vector<NetIface>>(ifaces); }, .sysNet = "/nonexistent"};
  EXPECT_EQ(LocalIPs(env), (std::vector<std::string>{"192.168.1.20", "2001:db8::5", "10.8.0.1"}));
}

}  // namespace
}  // namespace tarvik::core
