#include "core/clients.h"

#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "base/compare.h"
#include "base/crypto.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace tarvik::core {

namespace {

constexpr std::string_view kNoWindow = "当前没有开着的注册窗口";

// The enrollment window shared between the `pair-control` run that opens it and the serving process.
struct enrollWindow {
  std::string code;
  int64_t expires = 0;  // Unix seconds; still open during this very second
};
constexpr auto JsonFields(const enrollWindow*) {
  using json::F;
  return std::tuple{F("code", &enrollWindow::code), F("expires", &enrollWindow::expires)};
}

// Serialises every enrollment of the process: reading the window, storing the certificate and closing
// the window form one step, so two requests with the right code cannot both pass.
Mutex& enrollMu() {
  static Mutex mu;
  return mu;
}

std::string windowPath(const std::string& confDir) { return JoinPath({confDir, "enroll.json"}); }

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Modification time in nanoseconds since the epoch.
std::optional<int64_t> dirMtime(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return std::nullopt;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Directory timestamps are coarse (the kernel's clock tick, whole seconds on some file systems), so a
// change shortly after a load can leave the modification time unchanged. A load whose time is this
// recent is therefore not trusted: it is recorded as unknown and the next refresh loads again.
bool recentMtime(int64_t mtimeNs) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t nowNs = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  return nowNs - mtimeNs < 1'000'000'000;
}

bool validDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<ClientStore>> NewClientStore(const std::string& confDir) {
  std::string dir = JoinPath({confDir, "clients"});
  if (auto r = MakePrivateDirs(dir); !r) return r.error();
  auto store = std::make_unique<ClientStore>(std::move(dir));
  if (auto r = store->Reload(); !r) return r.error();
  return store;
}

Result<void> OpenEnrollment(const std::string& confDir, std::string_view code, Duration window,
                            std::chrono::system_clock::time_point now) {
  enrollWindow w{std::string(code), unixSeconds(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(window))};
  auto text = json::Marshal(w);
  if (!text) return text.error();
  return WriteFileAtomic(windowPath(confDir), *text, 0600);
}

Result<void> ClientStore::Reload() {
  // The time is taken before the listing: a file added while the listing runs makes the directory newer
  // than the recorded time, so the next Verify loads again instead of missing it.
  auto mtime = dirMtime(dir_);
  auto entries = ListDir(dir_);
  if (!entries) return entries.error();
  std::map<std::string, std::string> certs;
  for (const DirEntry& e : *entries) {
    if (e.isDir || !EndsWith(e.name, ".pem")) continue;
    auto text = ReadFile(JoinPath({dir_, e.name}), 16 << 20, OverCap::kFail);
    if (!text) continue;
    auto block = PemDecodeFirst(*text);
    if (!block) continue;
    certs[FingerprintDER(block->bytes)] = e.name.substr(0, e.name.size() - 4);
  }
  int64_t loaded = mtime && !recentMtime(*mtime) ? *mtime : 0;
  WriterLock lock(mu_);
  certs_ = std::move(certs);
  loaded_ = loaded;
  return Ok();
}

void ClientStore::RefreshIfChanged() {
  auto mtime = dirMtime(dir_);
  if (!mtime) return;
  {
    ReaderLock lock(mu_);
    if (*mtime == loaded_) return;
  }
  (void)Reload();
}

std::optional<std::string> ClientStore::Verify(std::string_view leafDER) {
  if (leafDER.empty()) return std::nullopt;
  RefreshIfChanged();
  std::string fp = FingerprintDER(leafDER);
  ReaderLock lock(mu_);
  auto it = certs_.find(fp);
  if (it == certs_.end()) return std::nullopt;
  return it->second;
}

size_t ClientStore::Count() const {
  ReaderLock lock(mu_);
  return certs_.size();
}

Result<void> ClientStore::Enroll(const std::string& confDir, std::string_view code, std::string_view device,
                                 std::string_view certPEM, std::chrono::system_clock::time_point now) {
  MutexLock lock(enrollMu());
  const std::string wpath = windowPath(confDir);
  auto text = ReadFile(wpath, 64 << 10, OverCap::kFail);
  if (!text) {
    if (text.error().Is(ErrKind::kNotExist)) return Error(std::string(kNoWindow));
    return text.error();
  }
  enrollWindow w;
  // A window without a code would match an empty submitted code: it counts as no window at all.
  if (!json::Unmarshal(*text, w) || w.code.empty()) return Error(std::string(kNoWindow));
  if (w.expires < unixSeconds(now)) {
    ::unlink(wpath.c_str());
    return Error("注册窗口已过期");
  }
  if (!ConstantTimeEqual(code, w.code)) return Error("注册码不对");
  auto block = PemDecodeFirst(certPEM);
  if (!block || block->type != "CERTIFICATE") return Error("提交的不是合法的证书 PEM");
  if (!validDeviceName(device)) return Error("设备名不合法");
  // Exclusive creation: an enrolled name is never overwritten. A failed write removes the partial file.
  if (auto r = CreateExclusive(JoinPath({dir_, std::string(device) + ".pem"}), certPEM); !r) {
    if (r.error().Is(ErrKind::kExist)) return Error("这个设备名已经登记过了");
    return r.error();
  }
  ::unlink(wpath.c_str());
  return Reload();
}

}  // namespace tarvik::core
