// Readers of host facts: the host name (through a replaceable function), the kernel release
// (/proc/sys/kernel/osrelease), the distribution's PRETTY_NAME (os-release(5)), uptime (/proc/uptime) and
// load averages with the count of scheduling entities (/proc/loadavg, proc(5)). Missing sources give empty
// or zero values. Thread-safe (no shared state).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "collect/kernel_roots.h"
#include "collect/metrics.h"

namespace tarvik::collect {

// Gives the host name, or empty text on failure.
using HostNameFn = std::function<std::string()>;

// The operating system's host name (gethostname); empty on failure.
std::string SystemHostName();

// Seconds since boot from /proc/uptime text, fraction cut off; 0 when the first field is missing, not a
// number, not finite or out of range.
int64_t ParseUptime(std::string_view text);
// Load averages and the total of scheduling entities from /proc/loadavg text ("0.52 0.58 0.59 2/1024
// 12345"). With fewer than 4 fields all stay 0; a field that is not a finite number gives 0.
void ParseLoadavg(std::string_view text, std::array<double, 3>& load, uint64_t& procs);
// The value of the first PRETTY_NAME line of os-release text with surrounding double quotes removed
// (single quotes stay); empty when there is none.
std::string ParseOsRelease(std::string_view text);
// ParseOsRelease of <etc>/os-release; empty when unreadable.
std::string ReadDistro(const KernelRoots& roots);
// A whole new host record; `hostName` may be empty, then SystemHostName is used.
HostInfo ReadHost(const KernelRoots& roots, const HostNameFn& hostName);

}  // namespace tarvik::collect
