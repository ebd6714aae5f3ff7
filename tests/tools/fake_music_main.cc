// fake-music: the fake NetEase Cloud Music web API, LRCLIB and NetEase image host of
// tests/support/fake_music.h as a program, for end-to-end runs of the agent and for benchmarks.
//
// Usage: fake-music --catalog FILE [--cert PEM --key PEM] [--addr HOST:PORT] [--log FILE] [--set KNOB=V]...
//   --catalog  the catalogue: {"netease": [song…], "lrclib": [record…]} (see FakeCatalog)
//   --cert, --key  serve HTTPS (HTTP/1.1 and HTTP/2) with this certificate and key, on --addr (default
//              127.0.0.1:0: an ephemeral port); without them, plain HTTP/1.1 on 127.0.0.1 with an
//              ephemeral port
//   --log      append one line per request to FILE: "METHOD host target body", written as it arrives
//   --set      a knob at start ("lyric.status=500", "trans=0", …); also settable while running with
//              GET /_fake/set?KNOB=V&…
// The first line on standard output is the base URL ("https://127.0.0.1:8443", "http://127.0.0.1:40123").
// SIGTERM or SIGINT stops it with status 0; a bad argument or catalogue ends it with status 2.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "http/server.h"
#include "tests/support/fake_music.h"

using namespace tarvik;
using testing::FakeCall;
using testing::FakeMusic;
using testing::FakeReply;

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr,
               "fake-music: %s\nusage: fake-music --catalog FILE [--cert PEM --key PEM] [--addr HOST:PORT] "
               "[--log FILE] [--set KNOB=VALUE]...\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any server thread starts, so only the wait below ever takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string catalogPath, certPath, keyPath, addr = "127.0.0.1:0", logPath;
  std::vector<std::string> settings;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--catalog") {
      catalogPath = v;
    } else if (a == "--cert") {
      certPath = v;
    } else if (a == "--key") {
      keyPath = v;
    } else if (a == "--addr") {
      addr = v;
    } else if (a == "--log") {
      logPath = v;
    } else if (a == "--set") {
      settings.push_back(v);
    } else {
      return usage("unknown option " + a);
    }
  }
  if (catalogPath.empty()) return usage("--catalog is required");
  if (certPath.empty() != keyPath.empty()) return usage("--cert and --key go together");

  auto text = ReadFile(catalogPath, 64 << 20, OverCap::kFail);
  if (!text) return usage(text.error().Text());
  auto catalog = testing::ParseCatalog(*text);
  if (!catalog) return usage("catalogue " + catalogPath + ": " + catalog.error().Text());

  const bool tls = !certPath.empty();
  FakeMusic fake(std::move(*catalog), !tls);
  for (const auto& s : settings) {
    if (!fake.Set(s)) return usage("unknown knob " + s);
  }

  std::mutex logMu;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> log(nullptr, std::fclose);
  if (!logPath.empty()) {
    log.reset(std::fopen(logPath.c_str(), "a"));
    if (!log) return usage("cannot open " + logPath);
    fake.OnCall([&](const FakeCall& c) {
      std::lock_guard lk(logMu);
      std::string line = c.Line();
      for (char& ch : line) {
        if (ch == '\n' || ch == '\r') ch = ' ';
      }
      std::fprintf(log.get(), "%s\n", line.c_str());
      std::fflush(log.get());
    });
  }

  std::unique_ptr<httpd::Server> server;
  std::thread serving;
  if (tls) {
    auto cert = ReadFile(certPath), key = ReadFile(keyPath);
    if (!cert || !key) return usage("cannot read the certificate or key");
    auto id = httpd::NewTLSIdentity(*cert, *key);
    if (!id) return usage(id.error().Text());
    httpd::ServerOptions o;
    o.tls = *id;
    o.maxConns = 0;
    o.handler = [&fake](httpd::ResponseWriter& w, httpd::Request& r) {
      auto body = httpd::ReadBody(r, 1 << 20);
      if (!body) return httpd::WriteError(w, 400, body.error().Text());
      std::string target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
      FakeReply rep = fake.Answer({r.method, r.header.Get("Host"), target, *body});
      if (rep.delay.count() > 0 && !r.ctx.Sleep(rep.delay)) return;
      if (!rep.contentType.empty()) w.Header().Set("Content-Type", rep.contentType);
      w.WriteHeader(rep.status);
      w.Write(rep.body);
    };
    server = std::make_unique<httpd::Server>(std::move(o));
    if (auto l = server->Listen(addr); !l) return usage("listen " + addr + ": " + l.error().Text());
    std::string host = addr.substr(0, addr.rfind(':'));
    std::printf("https://%s:%d\n", host.empty() ? "127.0.0.1" : host.c_str(), server->Port());
    serving = std::thread([&server] { (void)server->Serve(); });
  } else {
    std::printf("%s\n", fake.URL().c_str());
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  if (server) {
    server->Shutdown(std::chrono::milliseconds(200));
    serving.join();
  }
  return 0;
}
