#include "desktop/dbus/watch.h"

#include <fmt/format.h>

#include <atomic>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "desktop/dbus/bus.h"
#include "desktop/dbus/bus_desktop.h"

namespace tarvik::desktop {
namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kPropsRule =
    "type='signal',path='/org/mpris/MediaPlayer2',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged'";
constexpr const char* kOwnerRule =
    "type='signal',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0namespace='org.mpris.MediaPlayer2'";

// Calls to the bus itself have no time limit of their own; the watch's context bounds them.
Clock::time_point noLimit() { return Clock::now() + std::chrono::hours(24); }

struct Signal {
  std::string sender;
  std::string iface;
  std::string member;
  Variant body;
};

}  // namespace

struct BusTrackWatch::State {
  GMainContext* mainCtx = nullptr;
  Conn conn;
  unsigned subs[2] = {0, 0};
  gulong closedHandler = 0;
  Channel<Signal> in{kIncomingSignals};
  std::atomic<bool> done{false};

  ~State() {
    if (conn) {
      for (unsigned s : subs) {
        if (s != 0) g_dbus_connection_signal_unsubscribe(conn.get(), s);
      }
      if (closedHandler != 0) g_signal_handler_disconnect(conn.get(), closedHandler);
    }
    conn.reset();
    // Dispatch what is still pending in the watch's context (signal emissions queued before the
    // unsubscription), so nothing it holds is left behind.
    if (mainCtx != nullptr && g_main_context_acquire(mainCtx)) {
      while (g_main_context_iteration(mainCtx, FALSE)) {
      }
      g_main_context_release(mainCtx);
    }
    if (mainCtx != nullptr) g_main_context_unref(mainCtx);
  }
};

namespace {

using State = BusTrackWatch::State;

void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar* iface, const gchar* member,
              GVariant* body, gpointer p) {
  auto* st = static_cast<State*>(p);
  // Signals beyond the incoming queue's room are dropped; the consumer only needs to hear of a change once.
  (void)st->in.TrySend(Signal{sender != nullptr ? sender : "", iface, member, Variant(g_variant_ref(body))});
}

void onClosed(GDBusConnection*, gboolean, GError*, gpointer p) { static_cast<State*>(p)->in.Close(); }

// The watch task's private state: the connection's calls and the owner table are touched by it alone.
class Watcher {
 public:
  Watcher(GDBusConnection* conn, Context ctx) : conn_(conn), ctx_(std::move(ctx)) {}

  void seed() {
    auto reply = CallMethod(conn_, ctx_, noLimit(), {kBus, kBusPath, kBus, "ListNames"});
    if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(as)"))) return;
    Variant names(g_variant_get_child_value(reply->get(), 0));
    gsize n = g_variant_n_children(names.get());
    for (gsize i = 0; i < n; ++i) {
      Variant item(g_variant_get_child_value(names.get(), i));
      std::string name = VariantText(item.get());
      if (StartsWith(name, kPlayerPrefix)) remember(name);
    }
  }

  void remember(const std::string& name) {
    auto reply = CallMethod(conn_, ctx_, noLimit(), {kBus, kBusPath, kBus, "GetNameOwner"},
                            g_variant_new("(s)", name.c_str()));
    if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(s)"))) return;
    Variant owner(g_variant_get_child_value(reply->get(), 0));
    std::string unique = VariantText(owner.get());
    if (!unique.empty()) owners_[unique] = name;
  }

  // The player a signal is about, when it tells of a new track or a player that appeared.
  std::optional<std::string> handle(const Signal& s) {
    GVariant* body = s.body.get();
    if (s.iface == "org.freedesktop.DBus" && s.member == "NameOwnerChanged") {
      if (body == nullptr || g_variant_n_children(body) < 3) return std::nullopt;
      auto text = [body](gsize i) {
        Variant v(g_variant_get_child_value(body, i));
        return g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ? VariantText(v.get()) : std::string();
      };
      std::string name = text(0), oldOwner = text(1), newOwner = text(2);
      if (!StartsWith(name, kPlayerPrefix)) return std::nullopt;
      if (!oldOwner.empty()) owners_.erase(oldOwner);
      if (newOwner.empty()) return std::nullopt;
      owners_[newOwner] = name;
      Logf("[换曲] 播放器上线: {}", std::string_view(name).substr(kPlayerPrefix.size()));
      return name;
    }
    if (s.iface == "org.freedesktop.DBus.Properties" && s.member == "PropertiesChanged" && metadataChanged(body)) {
      if (auto it = owners_.find(s.sender); it != owners_.end()) return it->second;
      seed();
      if (auto it = owners_.find(s.sender); it != owners_.end()) return it->second;
    }
    return std::nullopt;
  }

  // Whether a property change touches the track's metadata: changed ("Metadata" among the changed
  // properties) or invalidated (named in the third value).
  static bool metadataChanged(GVariant* body) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) < 2) {
      return false;
    }
    Variant iface(g_variant_get_child_value(body, 0));
    if (VariantText(iface.get()) != "org.mpris.MediaPlayer2.Player" ||
        !g_variant_is_of_type(iface.get(), G_VARIANT_TYPE_STRING)) {
      return false;
    }
    Variant changed(g_variant_get_child_value(body, 1));
    if (g_variant_is_of_type(changed.get(), G_VARIANT_TYPE_VARDICT)) {
      if (Variant v(g_variant_lookup_value(changed.get(), "Metadata", nullptr)); v) return true;
    }
    if (g_variant_n_children(body) < 3) return false;
    Variant invalidated(g_variant_get_child_value(body, 2));
    if (!g_variant_is_of_type(invalidated.get(), G_VARIANT_TYPE_STRING_ARRAY)) return false;
    gsize n = g_variant_n_children(invalidated.get());
    for (gsize i = 0; i < n; ++i) {
      Variant item(g_variant_get_child_value(invalidated.get(), i));
      if (VariantText(item.get()) == "Metadata") return true;
    }
    return false;
  }

 private:
  GDBusConnection* conn_;
  Context ctx_;
  std::map<std::string, std::string> owners_;  // unique connection name → player name
};

Result<void> addMatch(GDBusConnection* c, const Context& ctx, const char* rule) {
  auto r = CallMethod(c, ctx, noLimit(), {kBus, kBusPath, kBus, "AddMatch"}, g_variant_new("(s)", rule));
  if (!r) return r.error();
  return Ok();
}

}  // namespace

Result<std::unique_ptr<TrackWatch>> WatchTracks(const Context& ctx) {
  auto st = std::make_shared<State>();
  st->mainCtx = g_main_context_new();
  // The connection is made with the watch's context as this thread's default, so that its signal
  // subscriptions and its "closed" notice are dispatched there, by the watch's loop thread.
  g_main_context_push_thread_default(st->mainCtx);
  auto conn = OpenSessionBus();
  if (conn) {
    st->conn = Conn(*conn);
    st->closedHandler = g_signal_connect(st->conn.get(), "closed", G_CALLBACK(onClosed), st.get());
    auto flags = G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE;
    st->subs[0] = g_dbus_connection_signal_subscribe(st->conn.get(), nullptr, "org.freedesktop.DBus.Properties",
                                                     "PropertiesChanged", "/org/mpris/MediaPlayer2", nullptr, flags,
                                                     onSignal, st.get(), nullptr);
    st->subs[1] = g_dbus_connection_signal_subscribe(st->conn.get(), kBus, kBus, "NameOwnerChanged", kBusPath,
                                                     nullptr, flags, onSignal, st.get(), nullptr);
  }
  g_main_context_pop_thread_default(st->mainCtx);
  if (!conn) return Error::WithCause("desktop: 监听换曲时连接会话总线失败: " + conn.error().Text(), conn.error());
  auto closeWith = [&st](std::string text, const Error& cause) -> Error {
    (void)g_dbus_connection_close_sync(st->conn.get(), nullptr, nullptr);
    return Error::WithCause(text + ": " + cause.Text(), cause);
  };
  // The rules are added by explicit calls, so that a refusal is seen and the bus applies them before the
  // watch begins.
  if (auto r = addMatch(st->conn.get(), ctx, kPropsRule); !r) return closeWith("desktop: 订阅 PropertiesChanged 失败", r.error());
  if (auto r = addMatch(st->conn.get(), ctx, kOwnerRule); !r) return closeWith("desktop: 订阅 NameOwnerChanged 失败", r.error());

  std::unique_ptr<BusTrackWatch> w(new BusTrackWatch());
  w->st_ = st;
  w->out_ = std::make_shared<Channel<TrackEvent>>(kOutgoingEvents);
  auto run = WithCancel(ctx);
  w->stop_ = run.cancel;
  w->loop_ = std::thread([st] {
    g_main_context_push_thread_default(st->mainCtx);
    while (!st->done.load()) g_main_context_iteration(st->mainCtx, TRUE);
    g_main_context_pop_thread_default(st->mainCtx);
  });
  w->task_ = std::thread([st, out = w->out_, wctx = run.ctx] {
    Watcher watcher(st->conn.get(), wctx);
    watcher.seed();
    for (;;) {
      auto got = st->in.Receive(wctx);
      if (got.status != RecvStatus::kOk) break;
      if (auto name = watcher.handle(*got.value)) (void)out->TrySend(TrackEvent{std::move(*name)});
    }
    // The connection closes first, then the consumer hears the end.
    (void)g_dbus_connection_close_sync(st->conn.get(), nullptr, nullptr);
    st->in.Close();
    out->Close();
    st->done = true;
    g_main_context_wakeup(st->mainCtx);
  });
  return std::unique_ptr<TrackWatch>(std::move(w));
}

BusTrackWatch::~BusTrackWatch() {
  if (stop_) stop_();
  if (task_.joinable()) task_.join();
  if (loop_.joinable()) loop_.join();
}

}  // namespace tarvik::desktop
