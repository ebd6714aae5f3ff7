// The system calls the file writers of base/file_io.h make (open, write, fsync, fchmod, close, rename,
// unlink), behind one small interface so that tests can make any of them fail, or fill the disk part way
// through a write, and check what the writers leave behind. Every method keeps its call's contract: -1
// (or a short count from Write) on failure, with the reason in errno. RealFileSys() makes the calls
// themselves; it holds no state and is safe to use from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tarvik {

class FileSys {
 public:
  virtual ~FileSys() = default;
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t n) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  // Linux releases the descriptor even when close reports an error, so a failed Close must not be retried.
  virtual int Close(int fd) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
};

// The operating system's calls; the one instance lives for the whole process.
FileSys& RealFileSys();

}  // namespace tarvik
