#include "collect/kernel_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tarvik::collect {

namespace {

// The whole-file cap of ReadFile; the kernel files read here are a few KiB at most.
constexpr size_t kCap = 16 << 20;

// Appends at most `want` bytes read with pread(2) at offset out.size(), without zero-filling the room first.
ssize_t preadInto(int fd, std::string& out, size_t want) {
  size_t old = out.size();
  ssize_t n = 0;
  out.resize_and_overwrite(old + want, [&](char* p, size_t) {
    do {
      n = ::pread(fd, p + old, want, static_cast<off_t>(old));
    } while (n < 0 && errno == EINTR);
    return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
  });
  return n;
}

}  // namespace

KernelFile::~KernelFile() { close(); }

KernelFile::KernelFile(KernelFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

KernelFile& KernelFile::operator=(KernelFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int KernelFile::open() {
  if (path_.find('\0') != std::string::npos) return EINVAL;
  do {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  return fd_ < 0 ? errno : 0;
}

void KernelFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int KernelFile::readAll(std::string& out) const {
  out.clear();
  size_t chunk = 4096;
  while (out.size() < kCap) {
    ssize_t n = preadInto(fd_, out, std::min(chunk, kCap - out.size()));
    if (n < 0) return errno;
    if (n == 0) break;
    if (chunk < (1 << 20)) chunk *= 2;
  }
  return 0;
}

int KernelFile::readOnce(std::string& out) const {
  out.clear();
  return preadInto(fd_, out, 4096) < 0 ? errno : 0;
}

Result<std::string> KernelFile::ReadAll() {
  std::string out;
  if (fd_ >= 0) {
    if (readAll(out) == 0) return out;
    close();  // perhaps removed and re-created since: once more on a fresh open
  }
  if (int err = open()) return ErrnoError("open", path_, err);
  if (int err = readAll(out)) {
    close();
    return ErrnoError("read", path_, err);
  }
  return out;
}

std::optional<std::string> KernelFile::ReadAttr() {
  std::string out;
  if (fd_ >= 0) {
    if (readOnce(out) == 0) return out;
    close();
  }
  // EAGAIN, ENODEV, EINVAL and EOPNOTSUPP come from drivers without a current value; every failure means
  // "absent" to the callers.
  if (open() != 0) return std::nullopt;
  if (readOnce(out) != 0) {
    close();
    return std::nullopt;
  }
  return out;
}

}  // namespace tarvik::collect
