// The agent's handle on the logged-in user's desktop: private connections to the user's D-Bus session bus
// (replaced when it drops) and to the system bus (opened on first use), the shell-extension bridge (window
// and application lists, activation) and the MPRIS players (state, transport commands, seeking).
//
// Every call carries the caller's Context: the call ends at the earlier of the Context's deadline and its
// own 3-second limit, and cancelling the Context cancels the call at once. All operations are safe to call
// from many threads at the same time; `mu_` guards only the connection fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/watch.h"

// GLib's types stay out of the headers of the code that uses the desktop.
typedef struct _GDBusConnection GDBusConnection;  // NOLINT(modernize-use-using)

namespace tarvik::desktop {

// The time limit of one D-Bus method call of the desktop code.
inline constexpr Duration kCallTimeout = std::chrono::seconds(3);

// The bridge's well-known name, object path and interface.
inline constexpr std::string_view kBridgeName = "cn.pellmoor.Tarvik";
inline constexpr std::string_view kBridgePath = "/cn/pellmoor/Tarvik";

inline constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";

// One window as the bridge reports it; sent on to the phone in the same form.
struct Window {
  uint64_t id = 0;
  std::string title;
  std::string appID;
  std::string appName;
  bool focused = false;
  bool minimized = false;
  int64_t workspace = 0;
};
constexpr auto JsonFields(const Window*) {
  using json::F;
  return std::tuple{F("id", &Window::id),           F("title", &Window::title),
                    F("appId", &Window::appID),     F("appName", &Window::appName),
                    F("focused", &Window::focused), F("minimized", &Window::minimized),
                    F("workspace", &Window::workspace)};
}

// One application as the bridge reports it.
struct App {
  std::string id;
  std::string name;
  std::string icon;
  bool running = false;
  bool favorite = false;
  int64_t windows = 0;
};
constexpr auto JsonFields(const App*) {
  using json::F;
  return std::tuple{F("id", &App::id),           F("name", &App::name),         F("icon", &App::icon),
                    F("running", &App::running), F("favorite", &App::favorite), F("windows", &App::windows)};
}

// The state of one MPRIS player.
struct Media {
  std::string player;      // bus name
  std::string playerName;  // Identity, else the bus name without the MPRIS prefix
  std::string status;      // PlaybackStatus as reported
  std::string title;
  std::string artist;  // "xesam:artist" joined with "、"
  std::string album;
  std::string artURL;
  std::string trackID;
  int64_t lengthMs = 0;
  int64_t positionMs = 0;
  bool canGoNext = false;
  bool canGoPrevious = false;
  bool canPause = false;
  bool canPlay = false;
  bool canSeek = false;
};

// The D-Bus address of the user's session bus: DBUS_SESSION_BUS_ADDRESS, else "unix:path=" of
// $XDG_RUNTIME_DIR/bus when that socket exists; empty when there is none (never autolaunched).
std::string SessionBusAddress();

// Opens a private connection to `address` (authentication and Hello). The caller owns the reference.
Result<GDBusConnection*> OpenPrivate(const std::string& address);
// Same for the session bus (SessionBusAddress) and the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
// standard system socket).
Result<GDBusConnection*> OpenSessionBus();
Result<GDBusConnection*> OpenSystemBus();

// True when `e` is the D-Bus error NameHasNoOwner or ServiceUnknown.
bool IsNameMissing(const Error& e);

class Desktop {
 public:
  // Opens the session connection; "desktop: 连接会话总线失败: <cause>" when it cannot.
  static Result<std::unique_ptr<Desktop>> New();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Closes the system and then the session connection; both errors joined.
  Result<void> Close();

  // The live session connection, reconnecting when it has dropped. The reference belongs to the caller
  // (g_object_unref when done), so a concurrent reconnect never frees a connection in use.
  Result<GDBusConnection*> SessionConn();
  // The system connection, opened on first use and then kept. Same ownership rule.
  Result<GDBusConnection*> SystemBus();

  // The shell-extension bridge.
  Result<std::vector<Window>> Windows(const Context& ctx);
  Result<std::vector<App>> Apps(const Context& ctx);
  Result<void> ActivateWindow(const Context& ctx, uint64_t id);
  Result<void> ActivateApp(const Context& ctx, const std::string& desktopID);

  // MPRIS players.
  Result<std::vector<std::string>> Players(const Context& ctx);
  Result<Media> NowPlaying(const Context& ctx);
  Result<Media> PlayerMedia(const Context& ctx, const std::string& name);
  Result<void> MediaCommand(const Context& ctx, const std::string& name, const std::string& action);
  Result<void> Seek(const Context& ctx, const std::string& name, int64_t positionMs);

  // Watches the session bus for track changes on a connection of its own (see desktop/watch.h).
  Result<std::unique_ptr<TrackWatch>> WatchTracks(const Context& ctx) { return desktop::WatchTracks(ctx); }

  // Locks the screen: logind's LockSession for the user's graphical session, else GNOME's screensaver.
  Result<void> Lock(const Context& ctx);

 private:
  explicit Desktop(GDBusConnection* session) : session_(session) {}

  Mutex mu_;
  GDBusConnection* session_ GUARDED_BY(mu_) = nullptr;
  GDBusConnection* system_ GUARDED_BY(mu_) = nullptr;
};

// The distinguished errors, compared by kind (Error::Is), also when wrapped.
Error ErrBridgeMissing();
Error ErrNoPlayer();
Error ErrBadPlayerName();
Error ErrUnknownAction();
Error ErrNoTrackID();

// The user's graphical session id as logind knows it (the user's Display), else XDG_SESSION_ID.
Result<std::string> DisplaySession(GDBusConnection* system, const Context& ctx);

// ErrBadPlayerName wrapped with the quoted name unless `name` is an MPRIS bus name.
Result<void> CheckPlayer(const std::string& name);
// The short form of a player's bus name for log lines.
std::string ShortPlayer(std::string_view name);

}  // namespace tarvik::desktop
