// The desktop on D-Bus (the feature module tarvik-desktop.so; see desktop/desktop.h): private connections
// to the user's session bus (replaced when it drops) and to the system bus (opened on first use), through
// which it talks to the shell-extension bridge, the MPRIS players, logind and the screensaver. `mu_` guards
// only the connection fields.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "desktop/desktop.h"

// GLib's types stay out of the headers of the code that uses the desktop.
typedef struct _GDBusConnection GDBusConnection;  // NOLINT(modernize-use-using)

namespace tarvik::desktop {

// Opens a private connection to `address` (authentication and Hello). The caller owns the reference.
Result<GDBusConnection*> OpenPrivate(const std::string& address);
// Same for the session bus (SessionBusAddress) and the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
// standard system socket).
Result<GDBusConnection*> OpenSessionBus();
Result<GDBusConnection*> OpenSystemBus();

// The user's graphical session id as logind knows it (the user's Display), else XDG_SESSION_ID.
Result<std::string> DisplaySession(GDBusConnection* system, const Context& ctx);

class BusDesktop final : public Desktop {
 public:
  // Opens the session connection; "desktop: 连接会话总线失败: <cause>" when it cannot.
  static Result<std::unique_ptr<BusDesktop>> New();
  ~BusDesktop() override;
  BusDesktop(const BusDesktop&) = delete;
  BusDesktop& operator=(const BusDesktop&) = delete;

  Result<void> Close() override;

  // The live session connection, reconnecting when it has dropped. The reference belongs to the caller
  // (g_object_unref when done), so a concurrent reconnect never frees a connection in use.
  Result<GDBusConnection*> SessionConn();
  // The system connection, opened on first use and then kept. Same ownership rule.
  Result<GDBusConnection*> SystemBus();

  Result<std::vector<Window>> Windows(const Context& ctx) override;
  Result<std::vector<App>> Apps(const Context& ctx) override;
  Result<void> ActivateWindow(const Context& ctx, uint64_t id) override;
  Result<void> ActivateApp(const Context& ctx, const std::string& desktopID) override;

  Result<std::vector<std::string>> Players(const Context& ctx) override;
  Result<Media> NowPlaying(const Context& ctx) override;
  Result<Media> PlayerMedia(const Context& ctx, const std::string& name) override;
  Result<void> MediaCommand(const Context& ctx, const std::string& name, const std::string& action) override;
  Result<void> Seek(const Context& ctx, const std::string& name, int64_t positionMs) override;

  Result<std::unique_ptr<TrackWatch>> WatchTracks(const Context& ctx) override;

  Result<void> Lock(const Context& ctx) override;

 private:
  explicit BusDesktop(GDBusConnection* session) : session_(session) {}

  Mutex mu_;
  GDBusConnection* session_ GUARDED_BY(mu_) = nullptr;
  GDBusConnection* system_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace tarvik::desktop
