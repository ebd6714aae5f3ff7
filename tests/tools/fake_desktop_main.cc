// fake-desktop: a peer on a D-Bus bus for end-to-end runs of the agent, playing either a paused MPRIS
// player or the shell extension's bridge. Usage:
//   fake-desktop player NAME STATUS TITLE [KEY=VALUE...]
//                                               a player with that bus name, status and track title, and
//                                               more metadata: "mpris:length" as a 64-bit number,
//                                               "xesam:artist" as a one-name list, any other key as text
//   fake-desktop bridge WINDOWS_JSON APPS_JSON  the bridge: lists the given JSON; ActivateWindow is true for
//                                               ids that appear in WINDOWS_JSON, ActivateApp for "*.desktop"
//   fake-desktop screensaver                    GNOME's screensaver: Lock succeeds
// The bus is DBUS_SESSION_BUS_ADDRESS. Prints "ready" once its name is owned, then one line per call
// received ("Member args"). SIGTERM or SIGINT stops it with status 0.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/dbus_fixture.h"
#include "tests/tools/stop_signals.h"

using tarvik::testing::FakePeer;
using tarvik::testing::PeerCall;
using tarvik::testing::PeerReply;

namespace {

PeerReply player(const PeerCall& c, const std::string& name, const std::string& status, const std::string& title,
                 const std::vector<std::string>& extra) {
  if (c.member == "GetAll") {
    GVariantBuilder md;
    g_variant_builder_init(&md, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&md, "{sv}", "xesam:title", g_variant_new_string(title.c_str()));
    g_variant_builder_add(&md, "{sv}", "mpris:trackid", g_variant_new_object_path("/fake/track/1"));
    for (const auto& kv : extra) {
      std::string key = kv.substr(0, kv.find('=')), value = kv.substr(kv.find('=') + 1);
      GVariant* v;
      if (key == "mpris:length") {
        v = g_variant_new_int64(std::strtoll(value.c_str(), nullptr, 10));
      } else if (key == "xesam:artist") {
        const char* names[] = {value.c_str()};
        v = g_variant_new_strv(names, 1);
      } else {
        v = g_variant_new_string(value.c_str());
      }
      g_variant_builder_add(&md, "{sv}", key.c_str(), v);
    }
    return PeerReply::Value(tarvik::testing::PlayerProps(status.c_str(), g_variant_builder_end(&md)));
  }
  if (c.member == "Get" && c.args.find("Identity") != std::string::npos) {
    return PeerReply::Value(g_variant_new("(v)", g_variant_new_string(("Fake " + name).c_str())));
  }
  return PeerReply::Value(nullptr);
}

PeerReply bridge(const PeerCall& c, const std::string& windows, const std::string& apps) {
  if (c.member == "ListWindows") return PeerReply::Value(g_variant_new("(s)", windows.c_str()));
  if (c.member == "ListApps") return PeerReply::Value(g_variant_new("(s)", apps.c_str()));
  if (c.member == "ActivateWindow") {
    std::string id = c.args.substr(1, c.args.find(',') - 1);  // "(7,)"
    return PeerReply::Value(g_variant_new("(b)", windows.find("\"id\":" + id + ",") != std::string::npos));
  }
  if (c.member == "ActivateApp") return PeerReply::Value(g_variant_new("(b)", c.args.find(".desktop'") != std::string::npos));
  return PeerReply::Fail("org.freedesktop.DBus.Error.UnknownMethod", "unknown method " + c.member);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop = tarvik::testing::BlockStopSignals();

  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string mode = argc > 1 ? argv[1] : "";
  bool extraOK = true;
  for (int i = 5; i < argc; ++i) extraOK = extraOK && std::string(argv[i]).find('=') != std::string::npos;
  if (addr == nullptr || !((mode == "player" && argc >= 5 && extraOK) || (mode == "bridge" && argc == 4) ||
                            (mode == "screensaver" && argc == 2))) {
    std::fprintf(stderr, "usage: fake-desktop player NAME STATUS TITLE [KEY=VALUE...] | bridge WINDOWS_JSON APPS_JSON | screensaver\n");
    return 2;
  }
  std::string a = argc > 2 ? argv[2] : "", b = argc > 3 ? argv[3] : "", c = argc > 4 ? argv[4] : "";
  std::vector<std::string> extra(argv + std::min(argc, 5), argv + argc);
  std::string name = mode == "player" ? a : mode == "bridge" ? "cn.pellmoor.Tarvik" : "org.gnome.ScreenSaver";
  FakePeer peer(addr, {name}, [&](const PeerCall& call) {
    std::printf("%s %s\n", call.member.c_str(), call.args.c_str());
    std::fflush(stdout);
    if (mode == "screensaver") return PeerReply::Value(nullptr);
    return mode == "player" ? player(call, a, b, c, extra) : bridge(call, a, b);
  });
  if (!peer.Connected()) {
    std::fprintf(stderr, "cannot connect to %s\n", addr);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
