/*
 * Locates the session bus, opens the desktop through a module loaded at run time, and builds the
 * errors and player-name checks that go with it. Desktop::New works in a fixed order: the bus
 * address is looked up first, then the factory symbol is loaded, and last the factory gets the ABI
 * number, a log function and a place for its result. A failure at one step returns before the next
 * begins.
 */
#include "desktop/desktop.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/log.h"
#include "base/module.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tarvik::desktop {
namespace {

// A value escaped for a D-Bus address: bytes outside [-0-9A-Za-z_/.\*] become %XX.
std::string escapeAddressValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: "é" is c3 a9, and as negative chars these would index kHex out of
  // range instead of giving "%c3%a9".
  for (unsigned char c : v) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                 c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void writeModuleLog(std::string_view line) { WriteLogLine(line); }

}  // namespace

Error ErrBridgeMissing() {
  return Error("desktop: GNOME 扩展 cn.pellmoor.Tarvik 不在会话总线上（扩展未启用或已崩溃）",
               ErrKind::kBridgeMissing);
}
Error ErrNoPlayer() { return Error("desktop: 当前没有 MPRIS 播放器在线", ErrKind::kNoPlayer); }
Error ErrBadPlayerName() { return Error("desktop: 播放器总线名不合法", ErrKind::kBadPlayerName); }
Error ErrUnknownAction() { return Error("desktop: 不支持的媒体动作", ErrKind::kUnknownAction); }
Error ErrNoTrackID() {
  return Error("desktop: 播放器未提供 mpris:trackid，无法设置播放进度", ErrKind::kNoTrackID);
}

bool IsNameMissing(const Error& e) { return e.Is(ErrKind::kNameMissing); }

std::string SessionBusAddress() {
  // A variable that is set but empty counts as unset; a non-empty one is returned as it stands,
  // without checking that a bus answers there.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return {};
  std::string path = std::string(run) + "/bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + escapeAddressValue(path);
}

Result<std::unique_ptr<Desktop>> Desktop::New() {
  // Without a session bus there is nothing to talk to, and the module (with GLib) is never loaded.
  if (SessionBusAddress().empty()) {
    Error e("找不到会话总线（没有 DBUS_SESSION_BUS_ADDRESS，也没有 $XDG_RUNTIME_DIR/bus）");
    return Error::WithCause("desktop: 连接会话总线失败: " + e.Text(), e);
  }
  auto sym = LoadModuleSymbol(kModuleFile, kModuleFactory);
  if (!sym) return sym.error();
  // Result needs a value before the factory runs; this error is what the caller sees if the
  // factory returns true without filling it.
  Result<std::unique_ptr<Desktop>> out = Error("desktop: 模块没有给出结果");
  if (!reinterpret_cast<ModuleFactory>(*sym)(kModuleABI, writeModuleLog, &out)) {
    return Error(fmt::format("模块 {} 与本程序不是同一次构建", kModuleFile));
  }
  return out;
}

Result<void> CheckPlayer(const std::string& name) {
  // The strict size comparison refuses the bare prefix, which names no player.
  if (name.size() > kPlayerPrefix.size() && StartsWith(name, kPlayerPrefix)) return Ok();
  Error e = ErrBadPlayerName();
  return Error::WithCause(fmt::format("{}: {}", e.Text(), Quote(name)), e);
}

std::string ShortPlayer(std::string_view name) {
  if (name.size() >= kPlayerPrefix.size() && StartsWith(name, kPlayerPrefix))
    name.remove_prefix(kPlayerPrefix.size());
  // "org.mpris.MediaPlayer2.late.instance7" becomes "late"; with i > 0 a name that starts with
  // ".instance" stays whole instead of becoming empty.
  if (auto i = name.find(".instance"); i != std::string_view::npos && i > 0) name = name.substr(0, i);
  return std::string(name);
}

}  // namespace tarvik::desktop
