/*
 * Checks how the session bus address is found and that Desktop::New stops early when there is
 * none. Both tests steer the lookup through the two environment variables, and the second reads
 * the process's own memory map to see whether the module was loaded.
 */
#include "desktop/desktop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace tarvik::desktop {
namespace {

// True when the process has mapped a file whose path ends with `name`.
bool mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(name)) return true;
  }
  return false;
}

TEST(SessionBusAddress, EscapesTheRuntimeDirectorysSocketPath) {
  testing::EnvGuard addr("DBUS_SESSION_BUS_ADDRESS");
  testing::EnvGuard run("XDG_RUNTIME_DIR");
  testing::TempDir tmp;
  // Space, percent, comma, equals sign and a two-byte letter each need escaping, while the slashes
  // must survive.
  std::string dir = tmp.Path() + "/a b%c,d=é";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  addr.Set(nullptr);
  run.Set(dir.c_str());
  EXPECT_EQ(SessionBusAddress(), "") << "no socket yet";

  std::string path = dir + "/bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  std::copy(path.begin(), path.end(), sa.sun_path);
  // Binding creates the socket file, which is enough here: the lookup only examines the file's
  // type and never connects.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(SessionBusAddress(), "unix:path=" + tmp.Path() + "/a%20b%25c%2cd%3d%c3%a9/bus");
  ::close(fd);

  // The socket file still exists after close, so this shows that the variable wins over it.
  addr.Set("unix:path=/elsewhere");
  EXPECT_EQ(SessionBusAddress(), "unix:path=/elsewhere");
}

// Without a session bus the desktop fails at once, before its module (and GLib with it) is loaded.
TEST(DesktopNew, WithoutASessionBusLoadsNoModule) {
  testing::EnvGuard addr("DBUS_SESSION_BUS_ADDRESS");
  testing::EnvGuard run("XDG_RUNTIME_DIR");
  addr.Set(nullptr);
  run.Set("/nonexistent");
  auto d = Desktop::New();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(),
            "desktop: 连接会话总线失败: 找不到会话总线（没有 DBUS_SESSION_BUS_ADDRESS，也没有 "
            "$XDG_RUNTIME_DIR/bus）");
  EXPECT_FALSE(mapped(kModuleFile));
}

}  // namespace
}  // namespace tarvik::desktop
