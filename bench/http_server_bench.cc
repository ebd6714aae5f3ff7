// Runs the HTTPS server with an empty router, so every request is answered 404, for load tests of the
// server alone (bench/h2load_vs_nginx.sh). Stops cleanly on SIGINT or SIGTERM.
// Usage: http_server_bench CERT.pem KEY.pem [ADDR]   (ADDR defaults to 127.0.0.1:18443)
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/server.h"

namespace {

std::string readAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvik::httpd;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CERT.pem KEY.pem [ADDR]\n", argv[0]);
    return 2;
  }
  auto id = NewTLSIdentity(readAll(argv[1]), readAll(argv[2]));
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().Text().c_str());
    return 1;
  }
  // The signals go to the waiting thread only; every thread started later inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Router router;
  ServerOptions opts;
  opts.handler = router;
  opts.tls = *id;
  opts.maxConns = 1024;
  Server server(opts);
  if (auto l = server.Listen(argc > 3 ? argv[3] : "127.0.0.1:18443"); !l) {
    std::fprintf(stderr, "%s\n", l.error().Text().c_str());
    return 1;
  }
  std::printf("listening on port %d\n", server.Port());
  std::fflush(stdout);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    server.Shutdown(std::chrono::seconds(1));
  });
  auto r = server.Serve();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    stopper.detach();
    return 1;
  }
  stopper.join();
  return 0;
}
