// The entry point of the feature module tarvik-desktop.so (see desktop/desktop.h): the D-Bus desktop with
// GLib's GIO, loaded by Desktop::New only when there is a session bus. The module carries its own copy of
// the agent's base library; its log lines go to the agent's log through the writer it is handed.
#include "base/log.h"
#include "desktop/dbus/bus_desktop.h"

extern "C" __attribute__((visibility("default"))) bool tarvik_desktop_open(
    unsigned abi, void (*writeLog)(std::string_view line),
    tarvik::Result<std::unique_ptr<tarvik::desktop::Desktop>>* out) {
  using namespace tarvik;
  if (abi != desktop::kModuleABI) return false;
  SetLogSink([writeLog](std::string_view line) { writeLog(line); });
  auto d = desktop::BusDesktop::New();
  if (!d) {
    *out = d.error();
  } else {
    *out = std::unique_ptr<desktop::Desktop>(std::move(*d));
  }
  return true;
}
