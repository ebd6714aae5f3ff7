#include "collect/net_linux.h"

#include <array>

#include "base/file_io.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "collect/read.h"

namespace tarvik::collect {

namespace {

constexpr std::array<std::string_view, 9> kVirtualPrefixes{"veth",  "br-",   "docker", "virbr", "vnet",
                                                           "vmnet", "dummy", "ifb",    "bond_"};

std::string ifaceFile(const KernelRoots& roots, std::string_view name, std::string_view file) {
  std::string p = roots.sys + "/class/net/";
  p.append(name);
  p.push_back('/');
  p.append(file);
  return p;
}

}  // namespace

bool IsPhysical(const KernelRoots& roots, std::string_view name) {
  return !name.empty() && Exists(ifaceFile(roots, name, "device"));
}

bool IsInterestingIface(const KernelRoots& roots, std::string_view name) {
  // A name without a virtual prefix is reported whatever it sits on, so only names with one cost a lookup
  // of the device link.
  for (std::string_view p : kVirtualPrefixes) {
    if (StartsWith(name, p)) return IsPhysical(roots, name);
  }
  return true;
}

bool IfaceUp(const KernelRoots& roots, std::string_view name) {
  auto state = ReadTrimmed(ifaceFile(roots, name, "operstate"));
  return !state || *state == "up" || *state == "unknown";
}

std::optional<NetReading> ReadNetCounters(const KernelRoots& roots, bool allIfaces) {
  KernelFile netDev(roots.proc + "/net/dev");
  return ReadNetCounters(roots, allIfaces, netDev);
}

std::optional<NetReading> ReadNetCounters(const KernelRoots& roots, bool allIfaces, KernelFile& netDev) {
  auto text = netDev.ReadAll();
  if (!text) return std::nullopt;
  NetReading out;
  std::array<std::string_view, 9> f;  // rx-bytes … tx-bytes
  for (std::string_view line : EachLine(*text)) {
    // "  eth0: rx-bytes rx-packets … (8 receive columns) tx-bytes …"; the two header lines have no colon.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimSpace(line.substr(0, colon));
    if (name == "lo") continue;
    if (SplitFields(line.substr(colon + 1), f) < 9) continue;
    // The sysfs checks come after the cheap field count; they only filter, so the order changes nothing.
    if (!allIfaces && !IsInterestingIface(roots, name)) continue;
    if (!IfaceUp(roots, name)) continue;
    out.insert_or_assign(std::string(name),
                         ifCounters{ParseUint(f[0]).value_or(0), ParseUint(f[8]).value_or(0)});
  }
  return out;
}

}  // namespace tarvik::collect
