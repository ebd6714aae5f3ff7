// The track-change watcher as its consumers see it: events naming an MPRIS player's well-known bus name
// each time the player changes its track or appears on the session bus. The events queue never makes the
// watcher wait (an event that does not fit is dropped) and closes when the watch ends; the consumer then
// decides whether to watch again. The watcher itself lives with the D-Bus code (desktop/dbus/watch.h).
#pragma once

#include <string>

#include "base/channel.h"

namespace tarvik::desktop {

struct TrackEvent {
  std::string player;  // well-known bus name, "org.mpris.MediaPlayer2.…"
};

// One running watch. Destroying it ends the watch.
class TrackWatch {
 public:
  virtual ~TrackWatch() = default;

  // The events; closed when the watch ends.
  virtual Channel<TrackEvent>& Events() = 0;
};

}  // namespace tarvik::desktop
