// Fuzz entry point for the command-line option parser. The input is split at NUL bytes into arguments
// and parsed by a set shaped like the agent's. Beyond not crashing: the outcome and the message agree, and
// whatever a successful parse stored is written back out as "-name=value" arguments that a fresh set
// parses to the same values (so FormatDuration and ParseDuration agree on every duration that parses).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/options.h"

namespace {

using namespace tarvik;
using namespace std::chrono_literals;

struct Flags {
  std::string addr = ":9099";
  Duration interval = 1s;
  Duration lanInterval = 250ms;
  bool pair = false;
  bool lyrics = true;
  int64_t maxConns = 64;
  std::vector<std::string> san;

  bool operator==(const Flags&) const = default;

  OptionSet::Outcome Parse(const std::vector<std::string>& args, std::string& err, std::string* usage = nullptr) {
    OptionSet set("tarvik-agent");
    set.String("addr", &addr, "listen address");
    set.Dur("interval", &interval, "push interval");
    set.Dur("lan-interval", &lanInterval, "push interval on the local network");
    set.Bool("pair", &pair, "print the pairing block and exit");
    set.Bool("lyrics", &lyrics, "fetch lyrics\nover the network");
    set.Int("max-conns", &maxConns, "connection limit");
    set.List("san", &san, "extra certificate names, repeatable");
    if (usage) *usage = set.Usage();
    return set.Parse(args, err);
  }
};

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  Flags f;
  std::string err, usage;
  switch (f.Parse(args, err, &usage)) {
    case OptionSet::Outcome::kHelp:
      check(err == usage, "-help did not give the listing", err);
      return 0;
    case OptionSet::Outcome::kError:
      check(err.size() > usage.size() + 1 && err.ends_with("\n" + usage), "an error without message and listing",
            err);
      return 0;
    case OptionSet::Outcome::kOk:
      check(err.empty(), "a successful parse wrote a message", err);
      break;
  }

  std::vector<std::string> again = {"-addr=" + f.addr,
                                    "-interval=" + FormatDuration(f.interval),
                                    "--lan-interval=" + FormatDuration(f.lanInterval),
                                    std::string("-pair=") + (f.pair ? "true" : "false"),
                                    std::string("-lyrics=") + (f.lyrics ? "true" : "false"),
                                    "-max-conns=" + std::to_string(f.maxConns)};
  for (const auto& s : f.san) {
    again.push_back("-san");
    again.push_back(s);
  }
  Flags g;
  std::string err2;
  check(g.Parse(again, err2) == OptionSet::Outcome::kOk, "the parsed values do not parse again", err2);
  check(g == f, "the parsed values changed when parsed again");
  return 0;
}
