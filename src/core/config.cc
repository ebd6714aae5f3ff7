#include "core/config.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <memory>
#include <tuple>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/netaddr.h"

namespace tarvik::core {

namespace {

// Far above any real identity file; a cut file would only fail later with a misleading decoding error,
// so a longer one is refused as too large.
constexpr size_t kIdentityFileCap = 16 << 20;

// The agent file. "CertPEM" and "KeyPEM" are always written as null: the PEM texts live in their own files.
struct agentFile {
  std::string token;
  json::Bytes certPEM;
  json::Bytes keyPEM;
};
constexpr auto JsonFields(const agentFile*) {
  using json::F;
  return std::tuple{F("token", &agentFile::token), F("CertPEM", &agentFile::certPEM),
                    F("KeyPEM", &agentFile::keyPEM)};
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void freeNames(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, freeNames>>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

Result<void> addExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return OpenSSLError("certificate extension");
  return Ok();
}

Result<void> addName(GENERAL_NAMES* names, const std::string& entry) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  if (!g) return OpenSSLError("certificate name");
  if (auto ip = ParseIP(entry)) {
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    if (!o || ASN1_OCTET_STRING_set(o, ip->b.data(), ip->v4 ? 4 : 16) != 1) {
      ASN1_OCTET_STRING_free(o);
      GENERAL_NAME_free(g);
      return OpenSSLError("certificate name");
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, o);
  } else {
    for (unsigned char c : entry) {
      if (c >= 0x80) {
        GENERAL_NAME_free(g);
        return Error("certificate name \"" + entry + "\" is not ASCII");
      }
    }
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || ASN1_STRING_set(s, entry.data(), static_cast<int>(entry.size())) != 1) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(g);
      return OpenSSLError("certificate name");
    }
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
  }
  if (sk_GENERAL_NAME_push(names, g) <= 0) {
    GENERAL_NAME_free(g);
    return OpenSSLError("certificate name");
  }
  return Ok();
}

}  // namespace

Result<std::string> NewToken() {
  auto b = RandomBytes(16);
  if (!b) return b.error();
  return Base64URLEncode(*b);
}

Result<void> WriteSecret(const std::string& path, std::string_view data) {
  return WriteFileAtomic(path, data, 0600);
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::vector<std::string> LocalIPs(const NetEnv& env) {
  std::vector<std::string> out;
  auto ifaces = env.list();
  if (!ifaces) return out;
  for (const NetIface& ifc : *ifaces) {
    if (!ifc.up || ifc.loopback) continue;
    for (const IPNet& n : ifc.addrs) {
      if (!n.ip.IsLinkLocalUnicast()) out.push_back(n.ip.String());
    }
  }
  return out;
}

Result<CertPair> GenerateCertFrom(const std::vector<std::string>& sans, const CertInputs& in) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSSLError("generate key");
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return OpenSSLError("new certificate");

  auto serialBytes = RandomBytes(16);
  if (!serialBytes) return serialBytes.error();
  BNPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes->data()), 16, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
    return OpenSSLError("certificate serial");
  }

  // UTF8String set directly: the library's 64-character limit for common names would otherwise reject a
  // long host name.
  std::string cn = "tarvik agent on " + in.host;
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1) {
    return OpenSSLError("certificate name");
  }

  // Ten calendar years on, same clock time; timegm rolls an impossible 29 February over to 1 March.
  time_t start = std::chrono::system_clock::to_time_t(in.now);
  std::tm end{};
  gmtime_r(&start, &end);
  end.tm_year += 10;
  time_t endTime = timegm(&end);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), start - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), endTime)) {
    return OpenSSLError("certificate validity");
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return OpenSSLError("certificate key");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    if (auto r = addExt(x.get(), &ctx, nid, value); !r) return r.error();
  }

  std::vector<std::string> entries{"localhost", in.host};
  entries.insert(entries.end(), sans.begin(), sans.end());
  entries.insert(entries.end(), in.localIPs.begin(), in.localIPs.end());
  entries.push_back("127.0.0.1");
  entries.push_back("::1");
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return OpenSSLError("certificate names");
  for (const std::string& e : entries) {
    if (e.empty()) continue;
    if (auto r = addName(names.get(), e); !r) return r.error();
  }
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError("certificate names");
  }

  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return OpenSSLError("sign certificate");

  BIOPtr certBio(BIO_new(BIO_s_mem()));
  BIOPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("encode certificate");
  }
  return CertPair{bioText(certBio.get()), bioText(keyBio.get())};
}

Result<CertPair> GenerateCert(const std::vector<std::string>& sans) {
  return GenerateCertFrom(sans, CertInputs{HostName(), LocalIPs(), std::chrono::system_clock::now()});
}

Result<LoadedConfig> LoadOrInit(const std::string& dir, const std::vector<std::string>& sans) {
  if (auto r = MakePrivateDirs(dir); !r) return r.error();
  // A run killed while it wrote the identity leaves its temporary files (tokens, private keys) here, and
  // nothing else would ever remove them. Best effort: a directory that cannot be listed keeps them.
  (void)RemoveAtomicTemps(dir);
  LoadedConfig out;
  out.cfg.dir = dir;

  const std::string agentPath = JoinPath({dir, "agent.json"});
  if (auto text = ReadFile(agentPath, kIdentityFileCap, OverCap::kFail)) {
    agentFile af;
    if (auto r = json::Unmarshal(*text, af); !r) return r.error();
    out.cfg.token = std::move(af.token);
  } else if (!text.error().Is(ErrKind::kNotExist)) {
    return text.error();
  }
  if (out.cfg.token.empty()) {
    auto token = NewToken();
    if (!token) return token.error();
    auto text = json::MarshalIndent(agentFile{*token, {}, {}});
    if (!text) return text.error();
    if (auto r = WriteSecret(agentPath, *text); !r) return r.error();
    out.cfg.token = std::move(*token);
    out.firstRun = true;
  }

  const std::string certPath = JoinPath({dir, "cert.pem"});
  const std::string keyPath = JoinPath({dir, "key.pem"});
  auto cert = ReadFile(certPath, kIdentityFileCap, OverCap::kFail);
  Result<std::string> key =
      cert ? ReadFile(keyPath, kIdentityFileCap, OverCap::kFail) : Result<std::string>(cert.error());
  if (cert && key) {
    out.cfg.certPEM = std::move(*cert);
    out.cfg.keyPEM = std::move(*key);
    return out;
  }
  const Error& err = cert ? key.error() : cert.error();
  if (!err.Is(ErrKind::kNotExist)) return err;

  auto pair = GenerateCert(sans);
  if (!pair) return pair.error();
  if (auto r = WriteSecret(certPath, pair->certPEM); !r) return r.error();
  if (auto r = WriteSecret(keyPath, pair->keyPEM); !r) return r.error();
  out.cfg.certPEM = std::move(pair->certPEM);
  out.cfg.keyPEM = std::move(pair->keyPEM);
  out.firstRun = true;
  return out;
}

}  // namespace tarvik::core
