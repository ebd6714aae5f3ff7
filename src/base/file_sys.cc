/*
 * Supplies the production side of the FileSys interface: an object that hands each call straight
 * to the operating system, and the short forms of the three writers, which pass that object to the
 * overloads doing the work.
 */
#include "base/file_sys.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/file_io.h"

namespace tarvik {
namespace {

class RealFS final : public FileSys {
 public:
  int Open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t Write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int Close(int fd) override { return ::close(fd); }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  int Unlink(const char* path) override { return ::unlink(path); }
};

}  // namespace

FileSys& RealFileSys() {
  // Built on first use, with initialisation that the language makes thread-safe, so it is ready
  // even for callers running during static initialisation.
  static RealFS fs;
  return fs;
}

// The writers of file_io.h as their callers know them: with the real system calls.
Result<void> WriteSecret(const std::string& path, std::string_view data) {
  // The leading FileSys argument selects the other overload, so this does not call itself.
  return WriteSecret(RealFileSys(), path, data);
}
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return WriteFileAtomic(RealFileSys(), path, data, mode);
}
Result<void> CreateExclusive(const std::string& path, std::string_view data) {
  return CreateExclusive(RealFileSys(), path, data);
}

}  // namespace tarvik
