// Fuzz entry point: bytes from a client into the HTTP/2 session, as plaintext after TLS (the preface is the fuzzer's to find; seeds carry it). The first byte
// picks where the input is cut into two deliveries (the parser must not care); handlers run inline on the
// loop and read the body, so one input is one deterministic run. Deadlines fire at the end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/fake_transport.h"

using namespace tarvik::httpd;
using namespace tarvik::httpd::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto core = NewTestCore(
      [](ResponseWriter& w, Request& r) {
        auto body = ReadBody(r, 1 << 16);
        w.Header().Set("X-Path", r.path);
        w.Write(body ? *body : body.error().Text());
      },
      true);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  FakeTransport t;
  auto s = NewH2Session(&t, core, ConnInfo{"192.0.2.1:1", ""});
  t.Attach(s);
  s->Start();
  t.Feed(in.substr(0, cut));
  t.Loop().Drain();
  t.Feed(in.substr(cut));
  t.Loop().Drain();
  t.FireDeadline();
  t.Loop().Drain();
  t.Abort();
  t.Loop().Drain();
  return 0;
}
