#include "base/xdg.h"

#include <cstdlib>

#include "base/file_io.h"

namespace tarvik {
namespace {

// `var` when set and absolute; empty when set and relative (the rules say to ignore it, and we do not
// fall back to HOME either); else "$HOME/<fallback>", or empty without HOME.
std::string baseDir(const char* var, const char* fallback) {
  const char* xdg = std::getenv(var);
  if (xdg && *xdg) return xdg[0] == '/' ? std::string(xdg) : std::string();
  if (const char* home = std::getenv("HOME"); home && *home) return JoinPath({home, fallback});
  return "";
}

}  // namespace

std::string ConfigHome() { return baseDir("XDG_CONFIG_HOME", ".config"); }
std::string CacheHome() { return baseDir("XDG_CACHE_HOME", ".cache"); }

std::string DefaultConfigDir() {
  std::string base = ConfigHome();
  if (base.empty()) return ".tarvik";
  return JoinPath({base, "tarvik"});
}

std::string NoCacheHomeReason() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') return "path in $XDG_CACHE_HOME is relative";
  return "neither $XDG_CACHE_HOME nor $HOME are defined";
}

}  // namespace tarvik
