// The track-change watcher on the session bus (see desktop/watch.h for what its consumers see). It listens
// on a session connection of its own; signals go from GDBus's dispatch (on the watch's own main-loop
// thread) into an incoming queue of 32, and the watch task turns them into events in an outgoing queue of 8
// that never waits. The outgoing queue closes when the watch ends: its context is cancelled, or the
// connection ends (e.g. when the bus restarts).
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "desktop/watch.h"

namespace tarvik::desktop {

inline constexpr size_t kIncomingSignals = 32;
inline constexpr size_t kOutgoingEvents = 8;

// One running watch. Destroying it ends the watch and joins its two threads.
class BusTrackWatch final : public TrackWatch {
 public:
  ~BusTrackWatch() override;
  BusTrackWatch(const BusTrackWatch&) = delete;
  BusTrackWatch& operator=(const BusTrackWatch&) = delete;

  Channel<TrackEvent>& Events() override { return *out_; }

  struct State;  // internal

 private:
  friend Result<std::unique_ptr<TrackWatch>> WatchTracks(const Context& ctx);
  BusTrackWatch() = default;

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
