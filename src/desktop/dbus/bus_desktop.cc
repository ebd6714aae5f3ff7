/*
 * Drives the desktop over D-Bus: windows and apps through a shell extension, media players through
 * MPRIS, and the screen lock through logind with GNOME as the fallback. An operation typically
 * takes a connection reference from SessionConn or SystemBus, holds it in a Conn, sends its
 * request with CallMethod, checks the reply's shape with replyValue and wraps a failure with
 * withCause. The shared state is session_ and system_, which are read and replaced under mu_.
 * Method calls run outside that lock on their own reference, so a slow reply does not hold up
 * other callers and Close cannot free a connection still in use.
 */
#include "desktop/dbus/bus_desktop.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include "base/quote.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "desktop/dbus/bus.h"
#include "desktop/dbus/watch.h"

namespace tarvik::desktop {
namespace {

constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerIface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr std::string_view kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

// Action → MPRIS method; exact, case-sensitive.
const std::map<std::string, const char*, std::less<>>& commands() {
  // Allocated once and never destroyed, so the table stays usable while other statics are torn
  // down at exit.
  static const auto* table = new std::map<std::string, const char*, std::less<>>{
      {"playpause", "PlayPause"}, {"play", "Play"}, {"pause", "Pause"},
      {"next", "Next"},           {"previous", "Previous"}, {"stop", "Stop"},
  };
  return *table;
}

std::string typeOf(GVariant* v) { return v != nullptr ? g_variant_get_type_string(v) : "nothing"; }

Error typeMismatch(GVariant* got, std::string_view want) {
  return Error(fmt::format("reply type {}, want {}", typeOf(got), want));
}

// The first (only) value of a reply tuple of the given type, or null when the reply has another shape.
Variant replyValue(const Variant& reply, const char* type) {
  // The whole tuple type is compared: "(s)" rejects both "(u)" and "(ss)", so child 0 is known to
  // exist. The child carries its own reference and may outlive the reply.
  if (!reply || !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE(type))) return Variant();
  return Variant(g_variant_get_child_value(reply.get(), 0));
}

// The cause goes in twice, as text for whoever reads the message and as a linked error for code
// that inspects it.
Error withCause(std::string text, const Error& cause) {
  return Error::WithCause(std::move(text) + ": " + cause.Text(), cause);
}

// Built on ErrNoPlayer, the same error NowPlaying gives when no player is running, because a
// player can quit between being listed and being called.
Error playerGone(const std::string& name) {
  Error e = ErrNoPlayer();
  return Error::WithCause(fmt::format("{}: {} 已经退出", e.Text(), name), e);
}

// A closed connection's close fails with G_IO_ERROR_CLOSED; that is not worth reporting.
Result<void> closeConn(GDBusConnection* c) {
  if (c == nullptr) return Ok();
  GError* err = nullptr;
  bool ok = g_dbus_connection_close_sync(c, nullptr, &err);
  // Consumes the caller's reference whether or not the close worked. `err` is a separate object
  // and is still valid below.
  g_object_unref(c);
  if (ok) return Ok();
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    g_error_free(err);
    return Ok();
  }
  return FromGError(err);
}

// Adds a reference that the receiver must drop; the callers here do so by adopting it into a Conn.
GDBusConnection* ref(GDBusConnection* c) { return G_DBUS_CONNECTION(g_object_ref(c)); }

}  // namespace

// --- Connections ------------------------------------------------------------------------------------

Result<GDBusConnection*> OpenPrivate(const std::string& address) {
  if (address.empty()) return Error("no D-Bus address");
  // The handshake and Hello are bounded like any call, so a bus that accepts and never answers cannot
  // hold the connection lock for good.
  auto limited = WithTimeout(Context::Background(), kCallTimeout);
  // The connection is built from an address instead of being taken from g_bus_get_sync, which
  // hands out one shared per process. Closing it therefore affects no other GLib user. The caller
  // owns the returned reference.
  GRef<GCancellable> cancel(g_cancellable_new());
  auto reg = limited.ctx.OnCancel([p = cancel.get()] { g_cancellable_cancel(p); });
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancel.get(), &err);
  // Unregistered first, so that limited.cancel() on the next line does not reach the cancellable.
  reg.Reset();
  limited.cancel();
  if (c == nullptr) return FromGError(err, &limited.ctx);
  // With exit-on-close set, GLib would end the process when the bus goes away. Turned off, the
  // loss shows up as a closed connection, which SessionConn replaces.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

Result<GDBusConnection*> OpenSessionBus() {
  std::string addr = SessionBusAddress();
  if (addr.empty()) return Error("找不到会话总线（没有 DBUS_SESSION_BUS_ADDRESS，也没有 $XDG_RUNTIME_DIR/bus）");
  return OpenPrivate(addr);
}

Result<GDBusConnection*> OpenSystemBus() {
  std::string addr;
  // A variable that is set but empty counts as unset and leads to the standard socket path.
  if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); a != nullptr && *a != '\0') {
    addr = a;
  } else {
    addr = "unix:path=/run/dbus/system_bus_socket";
  }
  return OpenPrivate(addr);
}

Result<std::unique_ptr<BusDesktop>> BusDesktop::New() {
  // Only the session bus is opened here, so a missing one fails at construction. The system bus
  // waits for the first SystemBus call.
  auto c = OpenSessionBus();
  if (!c) return withCause("desktop: 连接会话总线失败", c.error());
  return std::unique_ptr<BusDesktop>(new BusDesktop(*c));
}

BusDesktop::~BusDesktop() { (void)Close(); }

Result<void> BusDesktop::Close() {
  GDBusConnection* session = nullptr;
  GDBusConnection* system = nullptr;
  {
    // The pointers are swapped out under the lock and closed after it is released, because closing
    // blocks. A second Close, such as the destructor's after an explicit one, finds null and
    // returns Ok.
    MutexLock l(mu_);
    session = std::exchange(session_, nullptr);
    system = std::exchange(system_, nullptr);
  }
  // Both connections are closed before either result is looked at, so a failure on one does not
  // leave the other open.
  auto a = closeConn(system);
  auto b = closeConn(session);
  if (!a && !b) return Error::Join(a.error(), b.error());
  if (!a) return a.error();
  if (!b) return b.error();
  return Ok();
}

Result<GDBusConnection*> BusDesktop::SessionConn() {
  // The lock is held through a reconnect, so callers arriving together wait and share the new
  // connection instead of each opening one.
  MutexLock l(mu_);
  if (session_ != nullptr && !g_dbus_connection_is_closed(session_)) return ref(session_);
  auto c = OpenSessionBus();
  // On failure session_ keeps the closed connection, so the next call tries again.
  if (!c) return withCause("desktop: 会话总线断线后重连失败", c.error());
  (void)closeConn(std::exchange(session_, *c));
  return ref(session_);
}

Result<GDBusConnection*> BusDesktop::SystemBus() {
  MutexLock l(mu_);
  if (system_ != nullptr) return ref(system_);
  auto c = OpenSystemBus();
  // system_ stays null after a failure, so the next call makes a fresh attempt.
  if (!c) return withCause("desktop: 连接系统总线失败", c.error());
  system_ = *c;
  return ref(system_);
}

// --- The shell-extension bridge ---------------------------------------------------------------------

namespace {

// One bridge call; the reply must be a one-value tuple of `type` when `type` is given.
Result<Variant> bridgeCall(BusDesktop& d, const Context& ctx, const char* method, GVariant* args, const char* type) {
  // Taken over at once because SessionConn can fail before CallMethod sees the arguments.
  // CallMethod consumes a reference, so it is given an extra one while this one is dropped on
  // return.
  Variant ownedArgs(args);
  auto conn = d.SessionConn();
  if (!conn) return conn.error();
  Conn c(*conn);
  // Copied into strings because the C API needs terminated text. The bridge uses one name as both
  // bus name and interface.
  std::string name(kBridgeName), path(kBridgePath);
  auto reply = CallMethod(c.get(), ctx, Clock::now() + kCallTimeout,
                          {name.c_str(), path.c_str(), name.c_str(), method},
                          ownedArgs.get() != nullptr ? g_variant_ref(ownedArgs.get()) : nullptr);
  if (!reply) {
    // Nobody owning the name means the extension is not running, which callers get as an error
    // distinct from a failed call.
    if (IsNameMissing(reply.error())) return ErrBridgeMissing();
    return withCause(fmt::format("desktop: 调用扩展 {} 失败", method), reply.error());
  }
  Variant v = replyValue(*reply, type);
  if (!v) return withCause(fmt::format("desktop: 读取 {} 返回值失败", method), typeMismatch(reply->get(), type));
  return v;
}

template <class T>
Result<std::vector<T>> bridgeJSON(BusDesktop& d, const Context& ctx, const char* method) {
  auto v = bridgeCall(d, ctx, method, nullptr, "(s)");
  if (!v) return v.error();
  std::vector<T> out;
  // The extension sends its list as JSON text inside a single D-Bus string, so a reply of the
  // right type can still fail here.
  if (auto r = json::Unmarshal(VariantText(v->get()), out); !r) {
    return withCause(fmt::format("desktop: 解析 {} 返回的 JSON 失败", method), r.error());
  }
  return out;
}

Result<bool> bridgeActivate(BusDesktop& d, const Context& ctx, const char* method, GVariant* arg) {
  // The tuple absorbs the floating `arg` and is floating itself until bridgeCall sinks it. A false
  // reply is returned as a value, not an error, so each caller can word its own message.
  auto v = bridgeCall(d, ctx, method, g_variant_new_tuple(&arg, 1), "(b)");
  if (!v) return v.error();
  return VariantFlag(v->get());
}

}  // namespace

Result<std::vector<Window>> BusDesktop::Windows(const Context& ctx) { return bridgeJSON<Window>(*this, ctx, "ListWindows"); }

Result<std::vector<App>> BusDesktop::Apps(const Context& ctx) { return bridgeJSON<App>(*this, ctx, "ListApps"); }

Result<void> BusDesktop::ActivateWindow(const Context& ctx, uint64_t id) {
  auto ok = bridgeActivate(*this, ctx, "ActivateWindow", g_variant_new_uint64(id));
  if (!ok) return ok.error();
  if (!*ok) return Error(fmt::format("desktop: 激活窗口 {} 失败（窗口可能已经关掉了）", id));
  return Ok();
}

Result<void> BusDesktop::ActivateApp(const Context& ctx, const std::string& desktopID) {
  if (TrimSpace(desktopID).empty()) return Error("desktop: desktopID 不能为空");
  auto ok = bridgeActivate(*this, ctx, "ActivateApp", g_variant_new_string(desktopID.c_str()));
  if (!ok) return ok.error();
  if (!*ok) return Error(fmt::format("desktop: 激活应用 {} 失败（.desktop 不存在？）", Quote(desktopID)));
  return Ok();
}

// --- MPRIS players ----------------------------------------------------------------------------------

Result<std::vector<std::string>> BusDesktop::Players(const Context& ctx) {
  auto conn = SessionConn();
  if (!conn) return conn.error();
  Conn c(*conn);
  auto reply = CallMethod(c.get(), ctx, Clock::now() + kCallTimeout,
                          {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"});
  if (!reply) return withCause("desktop: 列举总线名失败", reply.error());
  Variant names = replyValue(*reply, "(as)");
  if (!names) return withCause("desktop: 读取总线名失败", typeMismatch(reply->get(), "(as)"));
  std::vector<std::string> out;
  gsize n = g_variant_n_children(names.get());
  for (gsize i = 0; i < n; ++i) {
    Variant item(g_variant_get_child_value(names.get(), i));
    std::string s = VariantText(item.get());
    if (StartsWith(s, kPlayerPrefix)) out.push_back(std::move(s));
  }
  // The bus promises no order; sorting gives NowPlaying a stable choice between players.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Cannot fail: any error, wrong shape or empty Identity falls back to the bus name without
// kPlayerPrefix.
std::string identity(GDBusConnection* c, const Context& ctx, Clock::time_point deadline, const std::string& name) {
  auto reply = CallMethod(c, ctx, deadline, {name.c_str(), kMprisPath, kProps, "Get"},
                          g_variant_new("(ss)", "org.mpris.MediaPlayer2", "Identity"));
  if (reply) {
    Variant boxed = replyValue(*reply, "(v)");
    if (boxed) {
      // Properties.Get wraps its value in a variant, so the box is opened before the text is read.
      Variant v(g_variant_get_variant(boxed.get()));
      if (std::string id = VariantText(v.get()); !id.empty()) return id;
    }
  }
  std::string_view rest = name;
  if (StartsWith(rest, kPlayerPrefix)) rest.remove_prefix(kPlayerPrefix.size());
  return std::string(rest);
}

}  // namespace

Result<Media> BusDesktop::PlayerMedia(const Context& ctx, const std::string& name) {
  if (auto ok = CheckPlayer(name); !ok) return ok.error();
  auto conn = SessionConn();
  if (!conn) return conn.error();
  Conn c(*conn);
  // One deadline covers both GetAll and the Identity read. If GetAll uses nearly all of it, the
  // player still gets a name through identity's fallback.
  Clock::time_point deadline = Clock::now() + kCallTimeout;
  auto reply = CallMethod(c.get(), ctx, deadline, {name.c_str(), kMprisPath, kProps, "GetAll"},
                          g_variant_new("(s)", kPlayerIface));
  if (!reply) {
    if (IsNameMissing(reply.error())) return playerGone(name);
    return withCause(fmt::format("desktop: 读取 {} 的播放属性失败", name), reply.error());
  }
  Variant props = replyValue(*reply, "(a{sv})");
  if (!props) return withCause(fmt::format("desktop: 解析 {} 的播放属性失败", name), typeMismatch(reply->get(), "(a{sv})"));

  Media m;
  m.player = name;
  m.playerName = identity(c.get(), ctx, deadline, name);
  GVariant* p = props.get();
  // The Variant returned by Lookup lives until the end of the statement, long enough for
  // VariantText to copy the text. Keeping the bare get() pointer past that would dangle.
  m.status = VariantText(Lookup(p, "PlaybackStatus").get());
  // MPRIS counts in microseconds: 61500999 becomes 61500 ms. A player that omits Position gives 0.
  m.positionMs = VariantInt(Lookup(p, "Position").get()) / 1000;
  m.canGoNext = VariantFlag(Lookup(p, "CanGoNext").get());
  m.canGoPrevious = VariantFlag(Lookup(p, "CanGoPrevious").get());
  m.canPause = VariantFlag(Lookup(p, "CanPause").get());
  m.canPlay = VariantFlag(Lookup(p, "CanPlay").get());
  m.canSeek = VariantFlag(Lookup(p, "CanSeek").get());
  Variant meta = Lookup(p, "Metadata");  // Lookup yields nothing unless it is a string → variant dictionary
  // Null when there is no usable metadata; the lookups below then yield empty texts and a zero
  // length.
  GVariant* md = meta.get();
  m.title = VariantText(Lookup(md, "xesam:title").get());
  m.album = VariantText(Lookup(md, "xesam:album").get());
  m.artURL = VariantText(Lookup(md, "mpris:artUrl").get());
  m.trackID = VariantText(Lookup(md, "mpris:trackid").get());
  m.artist = AsStringList(Lookup(md, "xesam:artist").get());
  m.lengthMs = VariantInt(Lookup(md, "mpris:length").get()) / 1000;
  return m;
}

Result<Media> BusDesktop::NowPlaying(const Context& ctx) {
  auto names = Players(ctx);
  if (!names) return names.error();
  std::optional<Media> first;
  std::optional<Error> firstErr;
  // The first player that is "Playing" wins, otherwise the first one that could be read. An error
  // is returned only if none could: with a paused, b failing and c playing the answer is c, and
  // without c it is a. Each player gets its own time limit, so the total grows with their number
  // unless `ctx` ends it.
  for (const auto& name : *names) {
    auto m = PlayerMedia(ctx, name);
    if (!m) {
      if (!firstErr) firstErr = m.error();
      continue;
    }
    if (m->status == "Playing") return std::move(*m);
    if (!first) first = std::move(*m);
  }
  if (first) return std::move(*first);
  if (firstErr) return *firstErr;
  return ErrNoPlayer();
}

Result<void> BusDesktop::MediaCommand(const Context& ctx, const std::string& name, const std::string& action) {
  // Checked before any bus traffic. Only method names from the table are sent, not the caller's
  // text.
  auto it = commands().find(action);
  if (it == commands().end()) {
    Error e = ErrUnknownAction();
    return Error::WithCause(fmt::format("{}: {}", e.Text(), Quote(action)), e);
  }
  if (auto ok = CheckPlayer(name); !ok) return ok.error();
  auto conn = SessionConn();
  if (!conn) return conn.error();
  Conn c(*conn);
  auto reply = CallMethod(c.get(), ctx, Clock::now() + kCallTimeout, {name.c_str(), kMprisPath, kPlayerIface, it->second});
  if (!reply) {
    if (IsNameMissing(reply.error())) return playerGone(name);
    return withCause(fmt::format("desktop: 对 {} 执行 {} 失败", name, action), reply.error());
  }
  return Ok();
}

Result<void> BusDesktop::Seek(const Context& ctx, const std::string& name, int64_t positionMs) {
  if (auto ok = CheckPlayer(name); !ok) return ok.error();
  if (positionMs < 0) return Error(fmt::format("desktop: 播放位置不能为负: {}", positionMs));
  // The player takes microseconds as a signed 64-bit number.
  if (positionMs > std::numeric_limits<int64_t>::max() / 1000) {
    return Error(fmt::format("desktop: 播放位置太大: {}", positionMs));
  }
  auto conn = SessionConn();
  if (!conn) return conn.error();
  Conn c(*conn);
  // Shared by the Metadata read and SetPosition, so the two calls together stay within one
  // kCallTimeout.
  Clock::time_point deadline = Clock::now() + kCallTimeout;
  auto reply = CallMethod(c.get(), ctx, deadline, {name.c_str(), kMprisPath, kProps, "Get"},
                          g_variant_new("(ss)", kPlayerIface, "Metadata"));
  if (!reply) {
    if (IsNameMissing(reply.error())) return playerGone(name);
    return withCause(fmt::format("desktop: 读取 {} 的 Metadata 失败", name), reply.error());
  }
  Variant boxed = replyValue(*reply, "(v)");
  if (!boxed) return withCause(fmt::format("desktop: 解析 {} 的 Metadata 失败", name), typeMismatch(reply->get(), "(v)"));
  Variant meta(g_variant_get_variant(boxed.get()));
  // SetPosition must name the track it applies to, so the id is read just before. MPRIS players
  // ignore a stale id, so a track change between the two calls does not move the new track.
  std::string track = VariantText(Lookup(meta.get(), "mpris:trackid").get());
  // kNoTrack is a well-formed object path and would pass the check below, so it is tested by
  // value. Empty covers a missing id.
  if (track.empty() || track == kNoTrack) {
    Error e = ErrNoTrackID();
    return Error::WithCause(fmt::format("{}: {}", e.Text(), name), e);
  }
  // VariantText also accepts an id sent as a plain string, which may not be a path. GLib treats
  // building an "o" value from a malformed path as a programming error, so it is stopped here.
  if (!g_variant_is_object_path(track.c_str())) {
    return withCause(fmt::format("desktop: 设置 {} 的播放位置失败", name),
                     Error(fmt::format("track id {} is not an object path", Quote(track))));
  }
  // The product cannot overflow: the largest position let through is 9223372036854775 ms, which
  // gives 9223372036854775000, just under the signed 64-bit limit.
  auto set = CallMethod(c.get(), ctx, deadline, {name.c_str(), kMprisPath, kPlayerIface, "SetPosition"},
                        g_variant_new("(ox)", track.c_str(), static_cast<gint64>(positionMs * 1000)));
  if (!set) return withCause(fmt::format("desktop: 设置 {} 的播放位置失败", name), set.error());
  return Ok();
}

// --- Screen lock ------------------------------------------------------------------------------------

Result<std::string> DisplaySession(GDBusConnection* system, const Context& ctx) {
  Clock::time_point deadline = Clock::now() + kCallTimeout;
  constexpr const char* kLogin = "org.freedesktop.login1";
  auto user = CallMethod(system, ctx, deadline, {kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetUser"},
                         g_variant_new("(u)", static_cast<guint32>(::getuid())));
  // No logind failure is returned from here on; each one falls through to XDG_SESSION_ID.
  if (user) {
    Variant path = replyValue(*user, "(o)");
    // The property read gets a limit of its own: a logind that takes the user lookup and then hangs must
    // not hold the request.
    auto display = path ? CallMethod(system, ctx, Clock::now() + kCallTimeout,
                                     {kLogin, VariantText(path.get()).c_str(), kProps, "Get"},
                                     g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"))
                        : Result<Variant>(Error("GetUser: no object path"));
    if (display) {
      Variant boxed = replyValue(*display, "(v)");
      Variant pair = boxed ? Variant(g_variant_get_variant(boxed.get())) : Variant();
      // Display is a pair of session id and object path. logind leaves the id empty when the user
      // has no graphical session, hence the separate test for empty text.
      if (pair && g_variant_is_of_type(pair.get(), G_VARIANT_TYPE("(so)"))) {
        Variant id(g_variant_get_child_value(pair.get(), 0));
        if (std::string s = VariantText(id.get()); !s.empty()) return s;
      }
    }
  }
  if (const char* env = std::getenv("XDG_SESSION_ID"); env != nullptr && *env != '\0') return std::string(env);
  return Error("找不到当前用户的图形会话（logind Display 为空且 XDG_SESSION_ID 未设置）");
}

namespace {

Result<void> lockViaLogind(BusDesktop& d, const Context& ctx) {
  auto sys = d.SystemBus();
  if (!sys) return sys.error();
  Conn c(*sys);
  auto id = DisplaySession(c.get(), ctx);
  if (!id) return id.error();
  // Starts a new time limit, since DisplaySession may already have used its own on the lookups.
  auto r = CallMethod(c.get(), ctx, Clock::now() + kCallTimeout,
                      {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "LockSession"},
                      g_variant_new("(s)", id->c_str()));
  if (!r) return withCause(fmt::format("LockSession({})", *id), r.error());
  return Ok();
}

Result<void> lockViaScreenSaver(BusDesktop& d, const Context& ctx) {
  auto conn = d.SessionConn();
  if (!conn) return conn.error();
  Conn c(*conn);
  auto r = CallMethod(c.get(), ctx, Clock::now() + kCallTimeout,
                      {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "Lock"});
  if (!r) return r.error();
  return Ok();
}

}  // namespace

// The namespace is needed: inside the class the bare name would find this member instead of the
// free function.
Result<std::unique_ptr<TrackWatch>> BusDesktop::WatchTracks(const Context& ctx) { return desktop::WatchTracks(ctx); }

Result<void> BusDesktop::Lock(const Context& ctx) {
  // GNOME is asked only after the logind route fails at any step, including finding the session.
  // Each route applies its own call limits, so a failing lock can take several timeouts in a row
  // unless `ctx` ends first.
  auto logind = lockViaLogind(*this, ctx);
  if (logind) return Ok();
  auto gnome = lockViaScreenSaver(*this, ctx);
  if (gnome) return Ok();
  // Both failures are kept, joined as the cause and spelled out in the text, because either route
  // may be the one that needs attention.
  Error joined = Error::Join(logind.error(), gnome.error());
  return Error::WithCause(
      fmt::format("desktop: 锁屏失败（logind: {}；gnome: {}）", logind.error().Text(), gnome.error().Text()), joined);
}

}  // namespace tarvik::desktop
