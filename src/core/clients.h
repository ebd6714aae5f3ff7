// Enrolled control clients and the enrollment window. Each enrolled phone is one PEM file
// "<device>.pem" in the "clients" directory of the configuration directory; the store maps the SHA-256
// fingerprint of each file's first PEM block to the device name and reloads itself when the directory
// changes, so an operator revokes a phone by deleting its file. Enrollment is one-shot: `pair-control`
// writes "enroll.json" with a code and an expiry, and the first request with that code stores its
// certificate and closes the window.
//
// Thread-safety: Verify and Count may run concurrently; the table is read under a shared lock and
// replaced whole under the exclusive lock. Enroll runs under one process-wide lock, so one window admits
// exactly one device however many requests race for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"

namespace tarvik::core {

class ClientStore;

// Creates "<confDir>/clients" (0700, parents included) and loads it. Errors: the directory cannot be
// created or listed.
Result<std::unique_ptr<ClientStore>> NewClientStore(const std::string& confDir);

// Writes the window file "<confDir>/enroll.json" ({"code":…,"expires":<Unix seconds>}, mode 0600),
// replacing any earlier window atomically. The window closes `window` after `now`.
Result<void> OpenEnrollment(const std::string& confDir, std::string_view code, Duration window,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class ClientStore {
 public:
  explicit ClientStore(std::string dir) : dir_(std::move(dir)) {}

  // Reads every "*.pem" file of the directory (sorted by name; directories, unreadable files and files
  // without a PEM block skipped; of two files with the same certificate the later name wins) and replaces
  // the table. Error: the directory cannot be listed (the old table stays).
  Result<void> Reload() EXCLUDES(mu_);
  // Reloads when the directory's modification time differs from the one of the last load; a failed
  // reload keeps the old table.
  void RefreshIfChanged() EXCLUDES(mu_);

  // The device name under which the peer's leaf certificate (`leafDER`, raw DER; empty when the peer
  // presented none) was enrolled, or nullopt.
  std::optional<std::string> Verify(std::string_view leafDER) EXCLUDES(mu_);

  // Number of enrolled certificates.
  size_t Count() const EXCLUDES(mu_);

  // Stores `certPEM` as the certificate of `device` when `code` matches the open window of `confDir`, then
  // closes the window and reloads. Errors, whose text names the precise reason for the log:
  // "当前没有开着的注册窗口" (no window, unreadable window, or one without a code), "注册窗口已过期" (the window
  // file is deleted), "注册码不对", "提交的不是合法的证书 PEM", "设备名不合法", "这个设备名已经登记过了", or the
  // error of reading the window, writing the file or reloading.
  Result<void> Enroll(const std::string& confDir, std::string_view code, std::string_view device,
                      std::string_view certPEM,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now())
      EXCLUDES(mu_);

 private:
  const std::string dir_;
  mutable SharedMutex mu_;
  std::map<std::string, std::string> certs_ GUARDED_BY(mu_);  // fingerprint -> device name
  int64_t loaded_ GUARDED_BY(mu_) = 0;  // directory mtime (ns) at the last load; 0 = unknown
};

}  // namespace tarvik::core
