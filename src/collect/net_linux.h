// Readers of network interfaces: byte counters from /proc/net/dev (proc(5)), the operational state and the
// "device" link under /sys/class/net/<name> (Documentation/ABI/testing/sysfs-class-net). Which interfaces
// are reported is decided here; rates are worked out by the collector. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "collect/kernel_file.h"
#include "collect/kernel_roots.h"

namespace tarvik::collect {

// The kernel's byte counters of one interface.
struct ifCounters {
  uint64_t rx = 0;
  uint64_t tx = 0;
};
// Counters by interface name.
using NetReading = std::map<std::string, ifCounters, std::less<>>;

// True when `name` has a "device" entry, i.e. sits on a bus device rather than being purely virtual.
bool IsPhysical(const KernelRoots& roots, std::string_view name);
// True for physical interfaces, and for virtual ones whose name does not start with a container, VM or
// helper prefix (veth, br-, docker, virbr, vnet, vmnet, dummy, ifb, bond_); tunnels such as wg0 and plain
// bridges such as br0 stay.
bool IsInterestingIface(const KernelRoots& roots, std::string_view name);
// False when "operstate" reads anything but "up" or "unknown" (down, dormant, lowerlayerdown, …); true
// when it reads one of those or cannot be read.
bool IfaceUp(const KernelRoots& roots, std::string_view name);

// Counters of every interface except "lo" that is up and, unless `allIfaces`, interesting. Lines with fewer
// than 9 counter fields are skipped; a counter that is not an unsigned decimal reads as 0. Empty optional
// when <proc>/net/dev cannot be read.
std::optional<NetReading> ReadNetCounters(const KernelRoots& roots, bool allIfaces);
// The same through `netDev`, a kept <proc>/net/dev. The per-interface files are opened afresh each time,
// as an interface can be renamed.
std::optional<NetReading> ReadNetCounters(const KernelRoots& roots, bool allIfaces, KernelFile& netDev);

}  // namespace tarvik::collect
