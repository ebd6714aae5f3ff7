// Where the user's configuration and cache files go, after the XDG Base Directory rules: the
// XDG_CONFIG_HOME and XDG_CACHE_HOME variables when set, else the usual directories under HOME. The
// functions read the environment on each call; they are thread-safe as long as nothing changes the
// environment meanwhile.
#pragma once

#include <string>

namespace tarvik {

// XDG_CONFIG_HOME when set (and absolute), else $HOME/.config; empty text when XDG_CONFIG_HOME is
// relative or neither variable is set.
std::string ConfigHome();
// XDG_CACHE_HOME when set (and absolute), else $HOME/.cache; empty text when XDG_CACHE_HOME is relative
// or neither variable is set.
std::string CacheHome();
// Why CacheHome() is empty, for log lines.
std::string NoCacheHomeReason();
// "<ConfigHome()>/tarvik"; the relative path ".tarvik" when ConfigHome() is empty.
std::string DefaultConfigDir();

}  // namespace tarvik
