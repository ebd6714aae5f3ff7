#include "base/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace tarvik {
namespace {

using ::testing::HasSubstr;

TEST(LoadModuleSymbol, MissingModuleNamesItAndBothPlaces) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  auto dir = exe.parent_path();
  auto r = LoadModuleSymbol("tarvik-nonesuch.so", "factory");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "找不到模块 tarvik-nonesuch.so（找过 " + (dir / "tarvik-nonesuch.so").string() + " 和 " +
                (dir.parent_path() / "lib/tarvik-agent/tarvik-nonesuch.so").string() + "）");
  EXPECT_EQ(FindShippedFile("tarvik-nonesuch.so"), "");
}

TEST(LoadModuleSymbol, FileThatIsNotAModuleGivesTheLoadersReason) {
  testing::TempDir tmp;
  std::string path = tmp / "broken.so";
  tmp.Write("broken.so", std::string(256, 'x'));  // longer than an ELF header, so its magic is what fails
  auto r = LoadModuleSymbolAt(path, "factory");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("加载模块 " + path + " 失败: "));
  EXPECT_THAT(r.error().Text(), HasSubstr("invalid ELF header"));
}

}  // namespace
}  // namespace tarvik
