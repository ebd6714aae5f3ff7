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
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "tests/support/fake_music.h"
#include "tests/tools/stop_signals.h"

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
  sigset_t stop = tarvik::testing::BlockStopSignals();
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

  std::unique_ptr<testing::FakeMusicTLS> server;
  if (tls) {
    auto cert = ReadFile(certPath), key = ReadFile(keyPath);
    if (!cert || !key) return usage("cannot read the certificate or key");
    try {
      server = std::make_unique<testing::FakeMusicTLS>(fake, *cert, *key, addr);
    } catch (const std::runtime_error& e) {
      return usage(e.what());
    }
    std::string host = addr.substr(0, addr.rfind(':'));
    std::printf("https://%s:%d\n", host.empty() ? "127.0.0.1" : host.c_str(), server->Port());
  } else {
    std::printf("%s\n", fake.URL().c_str());
  }
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  server.reset();
  return 0;
}
