#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/file_sys.h"

namespace tarvik {
namespace {

// The kernel would silently cut a path at a NUL byte; such a path names no file of ours.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

class Fd {
 public:
  explicit Fd(int fd, FileSys& fs = RealFileSys()) : fd_(fd), fs_(fs) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close's errno (0 on success).
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return fs_.Close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
  FileSys& fs_;
};

int openRetry(const std::string& path, int flags, mode_t mode = 0, FileSys& fs = RealFileSys()) {
  int fd;
  do {
    fd = fs.Open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes every byte; returns 0 or the errno of the failed write.
int writeAll(FileSys& fs, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = fs.Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Temporary files of WriteFileAtomic: this prefix and randomSuffix's 16 hexadecimal digits.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr size_t kSuffixDigits = 16;

std::string randomSuffix() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // Exclusive creation still protects us; this only has to differ between attempts.
    static std::atomic<uint64_t> counter{0};
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(0x9E3779B97F4A7C15);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < kSuffixDigits; i++, v >>= 4) out += kHex[v & 15];
  return out;
}

bool isDirFollowing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Names in `dir` matching the one-component `pattern`, each joined to `dir`, in ascending byte order. Only
// names are needed, so nothing is stat'ed: opendir fails on anything that is not a directory, and the
// entries' types do not matter.
void globDir(const std::string& dir, const std::string& pattern, std::vector<std::string>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return;  // an unreadable directory is skipped as a whole
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Without FNM_PERIOD a leading dot is an ordinary character, so '*' matches it.
    if (::fnmatch(pattern.c_str(), e->d_name, 0) == 0) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) out.push_back(JoinPath({dir, name}));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t cap, OverCap over) {
  if (hasNul(path)) return ErrnoError("open", path, EINVAL);
  Fd fd(openRetry(path, O_RDONLY));
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  // Refusing needs to know whether anything follows the cap: one byte more is read for that.
  const bool refuse = over == OverCap::kFail && cap < SIZE_MAX;
  const size_t limit = refuse ? cap + 1 : cap;
  std::string out;
  size_t chunk = 4096;
  while (out.size() < limit) {
    size_t want = std::min(chunk, limit - out.size());
    size_t old = out.size();
    ssize_t n = 0;
    // Reads straight into the string's new tail, which is never zero-filled first.
    out.resize_and_overwrite(old + want, [&](char* p, size_t) {
      n = ::read(fd.get(), p + old, want);
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    if (chunk < (1 << 20)) chunk *= 2;
  }
  if (refuse && out.size() > cap) {
    return Error("read " + path + ": file too large (over " + std::to_string(cap) + " bytes)");
  }
  return out;
}

std::optional<std::string> ReadAttr(const std::string& path) {
  if (hasNul(path)) return std::nullopt;
  Fd fd(openRetry(path, O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  ssize_t n;
  do {
    out.resize_and_overwrite(4096, [&](char* p, size_t size) {
      n = ::read(fd.get(), p, size);
      return static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
  } while (n < 0 && errno == EINTR);
  // EAGAIN, ENODEV, EINVAL and EOPNOTSUPP come from drivers without a current value; every failure
  // means "absent" to the callers.
  if (n < 0) return std::nullopt;
  return out;
}

std::optional<std::string> ReadLink(const std::string& path) {
  if (hasNul(path)) return std::nullopt;
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void> MakePrivateDirs(const std::string& dir) {
  if (hasNul(dir)) return ErrnoError("mkdir", dir, EINVAL);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  // Create the parent first: strip trailing slashes, then the last element.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') end--;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && dir[parentEnd - 1] == '/') parentEnd--;
    auto r = MakePrivateDirs(dir.substr(0, parentEnd));
    if (!r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile.
    if (isDirFollowing(dir)) return Ok();
    return ErrnoError("mkdir", dir, err);
  }
  return Ok();
}

Result<void> WriteSecret(FileSys& fs, const std::string& path, std::string_view data) {
  if (hasNul(path)) return ErrnoError("open", path, EINVAL);
  Fd fd(openRetry(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, fs), fs);
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  if (int err = writeAll(fs, fd.get(), data)) return ErrnoError("write", path, err);
  if (int err = fd.Close()) return ErrnoError("close", path, err);
  return Ok();
}

Result<void> WriteFileAtomic(FileSys& fs, const std::string& path, std::string_view data, unsigned mode) {
  if (hasNul(path)) return ErrnoError("open", path, EINVAL);
  size_t slash = path.rfind('/');
  std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; attempt++) {
    tmp = prefix + std::string(kTempPrefix) + randomSuffix();
    raw = openRetry(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600, fs);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return ErrnoError("open", tmp, errno);
  Fd fd(raw, fs);
  auto fail = [&](std::string_view op, int err) {
    fs.Unlink(tmp.c_str());
    return ErrnoError(op, tmp, err);
  };
  if (int err = writeAll(fs, fd.get(), data)) return fail("write", err);
  if (fs.Fsync(fd.get()) != 0) return fail("sync", errno);
  if (fs.Fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (int err = fd.Close()) return fail("close", err);
  if (fs.Rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    fs.Unlink(tmp.c_str());
    return ErrnoError("rename", path, err);
  }
  return Ok();
}

bool IsAtomicTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kSuffixDigits || !name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void> RemoveAtomicTemps(const std::string& dir) {
  if (hasNul(dir)) return ErrnoError("open", dir, EINVAL);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return ErrnoError("open", dir, errno);
  // Names first, removal after: unlinking while readdir runs may skip or repeat entries.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return ErrnoError("readdirent", dir, errno);
      break;
    }
    if (IsAtomicTempName(e->d_name)) names.emplace_back(e->d_name);
  }
  for (const auto& name : names) {
    // Only a regular file of that name is ours: a link, directory or other node is left alone. (unlinkat
    // never follows a link, so a file swapped for one in between loses only the link.)
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    ::unlinkat(::dirfd(d.get()), name.c_str(), 0);
  }
  return Ok();
}

Result<void> CreateExclusive(FileSys& fs, const std::string& path, std::string_view data) {
  if (hasNul(path)) return ErrnoError("open", path, EINVAL);
  Fd fd(openRetry(path, O_WRONLY | O_CREAT | O_EXCL, 0600, fs), fs);
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  if (int err = writeAll(fs, fd.get(), data)) {
    fs.Unlink(path.c_str());
    return ErrnoError("write", path, err);
  }
  if (int err = fd.Close()) {
    fs.Unlink(path.c_str());
    return ErrnoError("close", path, err);
  }
  return Ok();
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  if (hasNul(dir)) return ErrnoError("open", dir, EINVAL);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoError("open", dir, errno);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return ErrnoError("readdirent", dir, err);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) entry.isDir = isDirFollowing(dir + "/" + entry.name);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

void PruneDir(const std::string& dir, size_t keep) {
  auto list = ListDir(dir);
  if (!list || list->size() <= keep) return;
  struct Item {
    std::string path;
    struct timespec mod;
  };
  std::vector<Item> items;
  items.reserve(list->size());
  for (const auto& e : *list) {
    std::string path = dir + "/" + e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) items.push_back({std::move(path), st.st_mtim});
  }
  if (items.size() <= keep) return;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.mod.tv_sec != b.mod.tv_sec ? a.mod.tv_sec < b.mod.tv_sec : a.mod.tv_nsec < b.mod.tv_nsec;
  });
  for (size_t i = 0; i + keep < items.size(); ++i) ::remove(items[i].path.c_str());
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  if (pattern.empty() || hasNul(pattern)) return out;
  if (!hasMeta(pattern)) {
    if (Exists(pattern)) out.push_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!hasMeta(dir)) {
    globDir(dir, file, out);
    return out;
  }
  // Expand the directory part first, so results come level by level, each level in byte order.
  for (const auto& d : Glob(dir)) globDir(d, file, out);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return !hasNul(path) && ::lstat(path.c_str(), &st) == 0;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

std::string CleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> stack;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(seg);
      }
      continue;
    }
    stack.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < stack.size(); k++) {
    if (k > 0) out += '/';
    out += stack[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace tarvik
