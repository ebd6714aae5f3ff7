// The track-change watcher: tells its consumer when an MPRIS player on the session bus changes its track
// or appears on the bus, as TrackEvents naming the player's well-known bus name. It listens on a session
// connection of its own; signals go from GDBus's dispatch (on the watch's own main-loop thread) into an
// incoming queue of 32, and the watch task turns them into events in an outgoing queue of 8 that never
// waits: an event that does not fit is dropped. The outgoing queue closes when the watch ends (its context
// is cancelled, or the connection ends, e.g. when the bus restarts); the consumer then decides whether to
// watch again.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"

namespace tarvik::desktop {

struct TrackEvent {
  std::string player;  // well-known bus name, "org.mpris.MediaPlayer2.…"
};

inline constexpr size_t kIncomingSignals = 32;
inline constexpr size_t kOutgoingEvents = 8;

// One running watch. Destroying it ends the watch and joins its two threads.
class TrackWatch {
 public:
  ~TrackWatch();
  TrackWatch(const TrackWatch&) = delete;
  TrackWatch& operator=(const TrackWatch&) = delete;

  // The events; closed when the watch ends.
  Channel<TrackEvent>& Events() { return *out_; }

  struct State;  // internal

 private:
  friend Result<std::unique_ptr<TrackWatch>> WatchTracks(const Context& ctx);
  TrackWatch() = default;

  std::shared_ptr<State> st_;
  std::shared_ptr<Channel<TrackEvent>> out_;
  CancelFunc stop_;
  std::thread loop_;  // runs the connection's main context: signal dispatch and the "closed" notice
  std::thread task_;  // the watch task: owner table, seeding, events
};

// Starts a watch on a new private session connection; it runs until `ctx` ends or the connection does.
// Errors: "desktop: 监听换曲时连接会话总线失败: …", "desktop: 订阅 PropertiesChanged 失败: …",
// "desktop: 订阅 NameOwnerChanged 失败: …".
Result<std::unique_ptr<TrackWatch>> WatchTracks(const Context& ctx);

}  // namespace tarvik::desktop
