// The raw D-Bus round trip under the media route: Properties.GetAll of a player's Player interface over a
// private connection, next to the whole PlayerMedia read (GetAll + Identity) of the desktop code.
// Needs DBUS_SESSION_BUS_ADDRESS and a player named by BENCH_PLAYER (default org.mpris.MediaPlayer2.bench);
// bench/media_route.sh sets both up.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "desktop/dbus/bus_desktop.h"

namespace {

std::string player() {
  const char* p = std::getenv("BENCH_PLAYER");
  return p != nullptr ? p : "org.mpris.MediaPlayer2.bench";
}

void BM_RawGetAll(benchmark::State& state) {
  auto conn = tarvik::desktop::OpenSessionBus();
  if (!conn) {
    state.SkipWithError(conn.error().Text().c_str());
    return;
  }
  std::string name = player();
  for (auto _ : state) {
    GVariant* r = g_dbus_connection_call_sync(*conn, name.c_str(), "/org/mpris/MediaPlayer2",
                                              "org.freedesktop.DBus.Properties", "GetAll",
                                              g_variant_new("(s)", "org.mpris.MediaPlayer2.Player"), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (r == nullptr) {
      state.SkipWithError("GetAll failed");
      break;
    }
    g_variant_unref(r);
  }
  g_object_unref(*conn);
}
BENCHMARK(BM_RawGetAll);

void BM_PlayerMedia(benchmark::State& state) {
  auto d = tarvik::desktop::Desktop::New();
  if (!d) {
    state.SkipWithError(d.error().Text().c_str());
    return;
  }
  std::string name = player();
  auto ctx = tarvik::Context::Background();
  for (auto _ : state) {
    auto m = (*d)->PlayerMedia(ctx, name);
    if (!m) {
      state.SkipWithError(m.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(m->title);
  }
}
BENCHMARK(BM_PlayerMedia);

}  // namespace
