// Fuzz entry point for the reader of Mihomo's configuration file (ParseMihomoConfig). The reader takes a
// path, so each input is put into one in-memory file (memfd) that is opened afresh through /proc/self/fd.
// Besides not crashing, the result must have the shapes the client relies on: a controller address on
// loopback with no ':' after the port separator, no line break in either value, and a secret without
// white space around it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "collect/mihomo.h"

namespace {

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  abort();
}

int configFile() {
  static const int fd = [] {
    int f = memfd_create("mihomo-config", MFD_CLOEXEC);
    check(f >= 0, "memfd_create failed");
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = configFile();
  check(ftruncate(fd, 0) == 0, "ftruncate failed");
  for (size_t off = 0; off < size;) {
    ssize_t n = pwrite(fd, data + off, size - off, static_cast<off_t>(off));
    check(n > 0, "pwrite failed");
    off += static_cast<size_t>(n);
  }
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  tarvik::collect::MihomoConfig cfg = tarvik::collect::ParseMihomoConfig(path);

  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!cfg.api.empty()) {
    check(cfg.api.starts_with(kLoopback), "controller address not on loopback", cfg.api);
    check(cfg.api.find(':', kLoopback.size()) == std::string::npos, "a ':' after the port separator", cfg.api);
  }
  check(cfg.api.find('\n') == std::string::npos, "line break in the controller address", cfg.api);
  check(cfg.secret.find('\n') == std::string::npos, "line break in the secret", cfg.secret);
  check(tarvik::TrimSpace(cfg.secret) == cfg.secret, "white space around the secret", cfg.secret);
  return 0;
}
