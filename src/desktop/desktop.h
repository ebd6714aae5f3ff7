// The agent's handle on the logged-in user's desktop: private connections to the user's D-Bus session bus
// (replaced when it drops) and to the system bus (opened on first use), the shell-extension bridge (window
// and application lists, activation) and the MPRIS players (state, transport commands, seeking).
//
// Every call carries the caller's Context: the call ends at the earlier of the Context's deadline and its
// own 3-second limit, and cancelling the Context cancels the call at once. All operations are safe to call
// from many threads at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/watch.h"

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

// True when `e` is the D-Bus error NameHasNoOwner or ServiceUnknown.
bool IsNameMissing(const Error& e);

// The desktop. Its D-Bus side (GLib's GIO and what it loads) is the feature module tarvik-desktop.so
// (desktop/dbus/), which New loads only when there is a session bus to talk to.
class Desktop {
 public:
  // Loads the module and opens the session connection. Errors: "desktop: 连接会话总线失败: <cause>" when
  // there is no session bus or it cannot be reached; base/module.h's texts for a missing or broken module,
  // "模块 tarvik-desktop.so 与本程序不是同一次构建" for one of another build.
  static Result<std::unique_ptr<Desktop>> New();
  virtual ~Desktop() = default;

  // Closes the system and then the session connection; both errors joined.
  virtual Result<void> Close() = 0;

  // The shell-extension bridge.
  virtual Result<std::vector<Window>> Windows(const Context& ctx) = 0;
  virtual Result<std::vector<App>> Apps(const Context& ctx) = 0;
  virtual Result<void> ActivateWindow(const Context& ctx, uint64_t id) = 0;
  virtual Result<void> ActivateApp(const Context& ctx, const std::string& desktopID) = 0;

  // MPRIS players.
  virtual Result<std::vector<std::string>> Players(const Context& ctx) = 0;
  virtual Result<Media> NowPlaying(const Context& ctx) = 0;
  virtual Result<Media> PlayerMedia(const Context& ctx, const std::string& name) = 0;
  virtual Result<void> MediaCommand(const Context& ctx, const std::string& name, const std::string& action) = 0;
  virtual Result<void> Seek(const Context& ctx, const std::string& name, int64_t positionMs) = 0;

  // Watches the session bus for track changes on a connection of its own (see desktop/watch.h).
  virtual Result<std::unique_ptr<TrackWatch>> WatchTracks(const Context& ctx) = 0;

  // Locks the screen: logind's LockSession for the user's graphical session, else GNOME's screensaver.
  virtual Result<void> Lock(const Context& ctx) = 0;
};

// The boundary with the module: both sides are built together from this header, and kModuleABI changes
// whenever it (or a type that crosses it) does, so a module of another build is refused.
inline constexpr unsigned kModuleABI = 1;
inline constexpr const char* kModuleFile = "tarvik-desktop.so";
inline constexpr const char* kModuleFactory = "tarvik_desktop_open";
// The factory: opens a desktop on the session bus into `out`, the module writing its log lines through
// `writeLog` (whole lines, as a base/log.h sink receives them). False, and `out` untouched, when `abi` is
// not the module's ABI.
extern "C" {
using ModuleFactory = bool (*)(unsigned abi, void (*writeLog)(std::string_view line),
                               Result<std::unique_ptr<Desktop>>* out);
}

// The distinguished errors, compared by kind (Error::Is), also when wrapped.
Error ErrBridgeMissing();
Error ErrNoPlayer();
Error ErrBadPlayerName();
Error ErrUnknownAction();
Error ErrNoTrackID();

// ErrBadPlayerName wrapped with the quoted name unless `name` is an MPRIS bus name.
Result<void> CheckPlayer(const std::string& name);
// The short form of a player's bus name for log lines.
std::string ShortPlayer(std::string_view name);

}  // namespace tarvik::desktop
