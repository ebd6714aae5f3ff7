// A file of /proc or /sys that the collector keeps open between samples. Both pseudo-filesystems build a
// file's text afresh whenever it is read from offset 0, so reading the open descriptor again with pread(2)
// gives what a fresh open would, without the path lookup and the open and close calls, which are most of
// what a small read costs. Not thread-safe: the owner serialises the calls (the collector, under its lock).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace tarvik::collect {

// Keep one only for a path that names the same kernel object for as long as that object exists, such as
// /proc/stat or a CPU's cpufreq attribute: a descriptor follows its object, not its path, so it would not
// notice a renamed network interface, and a regular file replaced by renaming (os-release) would go on
// showing the old content.
//
// A read that fails through a descriptor kept from an earlier call is tried once more on a fresh open,
// because the object may have been removed since and re-created under the same path (a CPU going offline
// and back, a driver reloaded); the kernel fails reads of a removed sysfs file with ENODEV. A descriptor is
// kept only after a successful read, so a file that cannot be read costs what a plain open and read cost.
class KernelFile {
 public:
  explicit KernelFile(std::string path) : path_(std::move(path)) {}
  ~KernelFile();
  KernelFile(KernelFile&& other) noexcept;
  KernelFile& operator=(KernelFile&& other) noexcept;
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;

  const std::string& Path() const { return path_; }

  // The whole file up to its end, as ReadFile reads it. Error: the operating system's error of the open
  // or of the read ("open <path>: No such file or directory").
  Result<std::string> ReadAll();
  // One short read from the start, as ReadAttr reads a sysfs attribute; empty when the file cannot be
  // opened or read.
  std::optional<std::string> ReadAttr();

 private:
  // Opens the path; errno on failure, else 0.
  int open();
  void close();
  // Reads from offset 0 through the open descriptor; errno on failure, else 0.
  int readAll(std::string& out) const;
  int readOnce(std::string& out) const;

  std::string path_;
  int fd_ = -1;
};

}  // namespace tarvik::collect
