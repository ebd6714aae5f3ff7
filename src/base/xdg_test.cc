/*
 * Runs the configuration and cache lookups through the same combinations of absolute, relative,
 * empty and null variables, changing the environment before each call.
 */
#include "base/xdg.h"

#include <gtest/gtest.h>

#include "tests/support/env_guard.h"

namespace tarvik {
namespace {

using testing::EnvGuard;

TEST(DefaultConfigDir, FollowsEnvironment) {
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  struct Case {
    const char* xdg;
    const char* home;
    // A relative XDG_CONFIG_HOME gives ".tarvik" even though HOME is usable; an empty one falls
    // through to HOME.
    std::string want;
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf/tarvik"},
      {"rel/conf", "/home/u", ".tarvik"},
      {nullptr, "/home/u", "/home/u/.config/tarvik"},
      {"", "/home/u/", "/home/u/.config/tarvik"},
      {nullptr, nullptr, ".tarvik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    xdg.Set(c.xdg);
    home.Set(c.home);
    EXPECT_EQ(DefaultConfigDir(), c.want);
  }
}

TEST(CacheHome, FollowsEnvironment) {
  EnvGuard xdg("XDG_CACHE_HOME"), home("HOME");
  struct Case {
    const char* xdg;
    const char* home;
    // Stays empty where DefaultConfigDir would answer ".tarvik". The slash ending "/home/u/" must
    // not be doubled in the result.
    std::string want;
  } cases[] = {
      {"/x/cache", "/home/u", "/x/cache"},
      {"rel/cache", "/home/u", ""},
      {nullptr, "/home/u", "/home/u/.cache"},
      {"", "/home/u/", "/home/u/.cache"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    xdg.Set(c.xdg);
    home.Set(c.home);
    EXPECT_EQ(CacheHome(), c.want);
  }
}

}  // namespace
}  // namespace tarvik
