// Reader of memory and swap from /proc/meminfo (proc(5), Documentation/filesystems/proc.rst "meminfo"):
// "Key:  value kB" lines, converted to bytes here. Thread-safe (no shared state).
#pragma once

#include <string_view>

#include "base/result.h"
#include "collect/kernel_file.h"
#include "collect/kernel_roots.h"
#include "collect/metrics.h"

namespace tarvik::collect {

// Builds the memory record from meminfo text; missing keys count as 0. Cached is page cache + buffers +
// reclaimable slabs; kernels without MemAvailable (before 3.14) get cached + free as available.
MemInfo ParseMeminfo(std::string_view text);
// ParseMeminfo of <proc>/meminfo. Error: the operating system's error when the file cannot be read.
Result<MemInfo> ReadMem(const KernelRoots& roots);
// The same through `meminfo`, a kept <proc>/meminfo.
Result<MemInfo> ReadMem(KernelFile& meminfo);

}  // namespace tarvik::collect
