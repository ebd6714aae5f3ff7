// Where the kernel's pseudo-filesystems and the system configuration live. A plain value handed to every
// reader of /proc, /sys and /etc, so tests point the readers at fixture trees and production code keeps the
// defaults. Immutable once built; safe to copy and share between threads.
#pragma once

#include <string>

namespace tarvik::collect {

struct KernelRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
};

}  // namespace tarvik::collect
