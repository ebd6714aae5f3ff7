#include "collect/host_linux.h"

#include <unistd.h>

#include <cmath>

#include "base/file_io.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "collect/read.h"

namespace tarvik::collect {

namespace {

// A float from a kernel text field, or 0 when it is not a finite number: NaN or infinity would make the
// whole record unencodable.
double finiteOrZero(std::string_view field) {
  auto v = ParseFloat(field);
  if (!v || !std::isfinite(*v)) return 0;
  return *v;
}

}  // namespace

std::string SystemHostName() {
  char buf[256];  // HOST_NAME_MAX is 64 on Linux; room to spare, and one byte for the terminator
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

int64_t ParseUptime(std::string_view text) {
  std::array<std::string_view, 1> f;
  if (SplitFields(text, f) == 0) return 0;
  double secs = finiteOrZero(f[0]);
  // Cut toward zero; the bound keeps the conversion defined (2^63 is exactly representable).
  if (secs >= 0x1p63 || secs <= -0x1p63) return 0;
  return static_cast<int64_t>(secs);
}

void ParseLoadavg(std::string_view text, std::array<double, 3>& load, uint64_t& procs) {
  load = {};
  procs = 0;
  std::array<std::string_view, 4> f;
  if (SplitFields(text, f) < 4) return;
  for (size_t i = 0; i < 3; i++) load[i] = finiteOrZero(f[i]);
  // Fourth field: "running/total"; the total counts every scheduling entity (processes and threads).
  if (size_t slash = f[3].find('/'); slash != std::string_view::npos) {
    procs = ParseUint(f[3].substr(slash + 1)).value_or(0);
  }
}

std::string ParseOsRelease(std::string_view text) {
  for (std::string_view line : EachLine(text)) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != "PRETTY_NAME") continue;
    return std::string(TrimChars(line.substr(eq + 1), "\""));
  }
  return "";
}

std::string ReadDistro(const KernelRoots& roots) {
  auto text = ReadFile(roots.etc + "/os-release");
  if (!text) return "";
  return ParseOsRelease(*text);
}

HostInfo ReadHost(const KernelRoots& roots, const HostNameFn& hostName) {
  HostInfo h;
  h.name = hostName ? hostName() : SystemHostName();
  h.kernel = ReadTrimmed(roots.proc + "/sys/kernel/osrelease").value_or("");
  h.distro = ReadDistro(roots);
  if (auto up = ReadAttr(roots.proc + "/uptime")) h.uptimeSec = ParseUptime(*up);
  if (auto la = ReadAttr(roots.proc + "/loadavg")) ParseLoadavg(*la, h.load, h.procs);
  return h;
}

}  // namespace tarvik::collect
