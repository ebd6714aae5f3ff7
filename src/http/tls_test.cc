// The TLS settings of the server, checked with openssl s_client against a server on 127.0.0.1:0 with a
// throwaway P-256 certificate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "http/server.h"
#include "tests/support/child_process.h"
#include "tests/support/throwaway_cert.h"

namespace tarvik::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RunProcess;

// A server answering "x" to everything, serving on its own thread until the object goes away.
class tlsServer {
 public:
  tlsServer() {
    auto kp = testing::MakeCert("localhost");
    auto id = NewTLSIdentity(kp.certPEM, kp.keyPEM);
    if (!id) throw std::runtime_error(id.error().Text());
    ServerOptions o;
    o.handler = [](ResponseWriter& w, Request&) { w.Write("x"); };
    o.tls = *id;
    server_ = std::make_unique<Server>(std::move(o));
    if (auto l = server_->Listen("127.0.0.1:0"); !l) throw std::runtime_error(l.error().Text());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~tlsServer() {
    server_->Shutdown(100ms);
    thread_.join();
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", server_->Port()); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Regression: TLS 1.2 also offered the four CBC suites of ECDHE-ECDSA (AES with SHA-1, SHA-256 and SHA-384).
// Only the AEAD suites may complete a TLS 1.2 handshake; TLS 1.3 is unchanged.
TEST(TLS, Version12NegotiatesOnlyAEADSuites) {
  tlsServer s;
  struct Case {
    const char* version;
    const char* cipher;  // offered alone by the client
    bool ok;
  } cases[] = {
      {"-tls1_2", "ECDHE-ECDSA-AES128-SHA", false},       {"-tls1_2", "ECDHE-ECDSA-AES256-SHA", false},
      {"-tls1_2", "ECDHE-ECDSA-AES128-SHA256", false},    {"-tls1_2", "ECDHE-ECDSA-AES256-SHA384", false},
      {"-tls1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", true}, {"-tls1_2", "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"-tls1_2", "ECDHE-ECDSA-CHACHA20-POLY1305", true}, {"-tls1_3", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher ? c.cipher : c.version);
    std::vector<std::string> args{"openssl", "s_client", c.version, "-connect", s.Addr()};
    // SECLEVEL=0 lets the client offer every suite; a refusal must come from the server.
    if (c.cipher) args.insert(args.end(), {"-cipher", std::string(c.cipher) + "@SECLEVEL=0"});
    auto res = RunProcess(args);
    if (c.ok) {
      EXPECT_EQ(res.exitCode, 0) << res.output;
      if (c.cipher) {
        EXPECT_NE(res.output.find(std::string("Cipher is ") + c.cipher), std::string::npos) << res.output;
      }
    } else {
      EXPECT_NE(res.exitCode, 0) << res.output;
      EXPECT_NE(res.output.find("handshake failure"), std::string::npos) << res.output;
    }
  }
}

}  // namespace
}  // namespace tarvik::httpd
