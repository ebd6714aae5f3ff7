// fake-mihomo: serves the fake Mihomo controller on 127.0.0.1 with an ephemeral port, for end-to-end runs
// of the agent. Usage: fake-mihomo [secret]. The first line on standard output is the base URL; after it
// comes one line per request received, "METHOD target body", in arrival order. SIGTERM or SIGINT stops it
// with status 0. Single-threaded apart from the server's own threads.
#include <signal.h>

#include <cstdio>
#include <ctime>

#include "tests/support/fake_mihomo.h"
#include "tests/tools/stop_signals.h"

int main(int argc, char** argv) {
  // Blocked before the server starts its threads, so only the wait below ever takes them.
  sigset_t stop = tarvik::testing::BlockStopSignals();

  tarvik::testing::FakeMihomo fake(argc > 1 ? argv[1] : "");
  std::printf("%s\n", fake.URL().c_str());
  std::fflush(stdout);

  size_t printed = 0;
  auto printNew = [&] {
    auto reqs = fake.Requests();
    for (; printed < reqs.size(); printed++) {
      const auto& r = reqs[printed];
      std::printf("%s %s %s\n", r.method.c_str(), r.target.c_str(), r.body.c_str());
    }
    std::fflush(stdout);
  };
  const timespec tick{0, 50'000'000};
  for (;;) {
    printNew();
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  fake.Stop();
  printNew();
  return 0;
}
