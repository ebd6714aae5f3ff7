// The theme lookup on fixture trees: index files, inheritance chains, base directories from the environment,
// the user's theme from TARVIK_ICON_THEME or a stand-in "gsettings", and the directory order per size over
// the committed fixture theme "Fix" (testdata/share/icons).
#include "desktop/icon_theme.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/icon_cache.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace tarvik::desktop {
namespace {

using testing::EnvGuard;
using testing::TempDir;

std::string testdata(std::string_view rel) {
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  return std::string(src ? src : ".") + "/src/desktop/testdata/" + std::string(rel);
}

// Writes an executable script.
void writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
  dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod((dir / name).c_str(), 0755);
}

TEST(ParseThemeIndex, ReadsDirectoriesAfterTheirKeys) {
  auto idx = ParseThemeIndexText(R"(Stray=before any section
[Icon Theme]
Name=T
Inherits= A , ,B,
Directories=fixed,scaled,nocontext,lowerapps,status,swapped,nosize,badsize,nosection,
ScaledDirectories=x2,x1
# comment
[fixed]
Size=48
Context=Applications
Type=Fixed
[scaled]
Size=64
Type=SCALABLE
MinSize=8
MaxSize=256
Context=Status
[nocontext]
Size=16
[lowerapps]
Size=24
Context=applications
[status]
Size=32
Context=Status
Size=99
[swapped]
Size=32
Type=Scalable
MinSize=64
MaxSize=16
[nosize]
Context=Applications
[badsize]
Size=4x
[x2]
Size=48
Scale=2
[x1]
Size=48
Context=
)");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->inherits, (std::vector<std::string>{"A", "B"}));
  struct want {
    const char* name;
    int64_t size, minSize, maxSize;
    bool scalable, appCtx;
  } const wants[] = {
      {"fixed", 48, 48, 48, false, true},       {"scaled", 64, 8, 256, true, false},
      {"nocontext", 16, 16, 16, false, true},   {"lowerapps", 24, 24, 24, false, true},
      {"status", 32, 32, 32, false, false},     {"swapped", 32, 16, 64, true, true},
      {"x1", 48, 48, 48, false, true},
  };
  ASSERT_EQ(idx->subdirs.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); i++) {
    const auto& got = idx->subdirs[i];
    SCOPED_TRACE(wants[i].name);
    EXPECT_EQ(got.name, wants[i].name);
    EXPECT_EQ(got.size, wants[i].size);  // the first "Size" counts
    EXPECT_EQ(got.minSize, wants[i].minSize);
    EXPECT_EQ(got.maxSize, wants[i].maxSize);
    EXPECT_EQ(got.scalable, wants[i].scalable);
    EXPECT_EQ(got.appCtx, wants[i].appCtx);
  }
}

TEST(ParseThemeIndex, SectionsAndFailures) {
  // A later section of the same name replaces the earlier one; CR before LF is trimmed.
  auto idx = ParseThemeIndexText(
      "[Icon Theme]\r\nDirectories=d\r\n[d]\r\nSize=16\r\n[Icon Theme]\r\nDirectories=e\r\n[e]\r\nSize=8\r\n");
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->subdirs.size(), 1u);
  EXPECT_EQ(idx->subdirs[0].name, "e");

  EXPECT_FALSE(ParseThemeIndexText("[Other]\nDirectories=d\n[d]\nSize=1\n"));
  EXPECT_FALSE(ParseThemeIndexText(""));
  auto empty = ParseThemeIndexText("[Icon Theme]\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->subdirs.empty());

  TempDir dir;
  EXPECT_FALSE(ParseThemeIndex(dir / "missing/index.theme"));
  ASSERT_EQ(::mkfifo((dir / "index.theme").c_str(), 0600), 0);
  EXPECT_FALSE(ParseThemeIndex(dir / "index.theme"));  // a named pipe is refused, not waited on
}

TEST(AtoiDefault, DecimalOrDefault) {
  struct tc {
    const char* in;
    int64_t want;
  } const cases[] = {{"48", 48}, {"+5", 5}, {"-3", -3}, {"010", 10}, {"", 7},
                     {" 5", 7},  {"5px", 7}, {"0x10", 7}, {"99999999999999999999", 7}};
  for (const auto& c : cases) EXPECT_EQ(AtoiDefault(c.in, 7), c.want) << c.in;
}

class ThemeChainTest : public ::testing::Test {
 protected:
  void SetUp() override { theme_.Set(nullptr); }
  void index(const std::string& theme, const std::string& inherits) {
    root_.Write(theme + "/index.theme", "[Icon Theme]\nInherits=" + inherits + "\n");
  }
  std::vector<std::string> chain(const char* current) {
    theme_.Set(current);
    ThemeIndexCache cache;
    return ThemeChain({root_.Path()}, cache);
  }
  TempDir root_;
  EnvGuard theme_{"TARVIK_ICON_THEME"};
};

TEST_F(ThemeChainTest, DepthFirstEachThemeOnce) {
  index("Cur", "P1,P2");
  index("P1", "Cur,G");  // back to the start: no second visit
  index("G", "");
  index("P2", "Missing,G");
  index("Adwaita", "hicolor");
  index("hicolor", "");
  EXPECT_EQ(chain("Cur"), (std::vector<std::string>{"Cur", "P1", "G", "P2", "Adwaita", "hicolor"}));
}

TEST_F(ThemeChainTest, ThemesWithoutAnIndexAreDropped) {
  // "Adwaita" and "hicolor" have no index under this root; "Lost" is only inherited by a theme without one.
  index("Cur", "NoIndex");
  EXPECT_EQ(chain("Cur"), (std::vector<std::string>{"Cur"}));
  index("Adwaita", "");
  EXPECT_EQ(chain("Unknown"), (std::vector<std::string>{"Adwaita"}));
}

TEST_F(ThemeChainTest, CutAfter24Themes) {
  for (int i = 0; i < 30; i++) index("T" + std::to_string(i), "T" + std::to_string(i + 1));
  auto got = chain("T0");
  ASSERT_EQ(got.size(), kMaxThemeChain);
  EXPECT_EQ(got.back(), "T23");
}

TEST(LookupThemeIndex, NamesWithASlashAndCachedAbsence) {
  TempDir root;
  root.Write("T/index.theme", "[Icon Theme]\nInherits=X\n");
  ThemeIndexCache cache;
  EXPECT_FALSE(LookupThemeIndex({root.Path()}, "", cache));
  EXPECT_FALSE(LookupThemeIndex({root.Path()}, "../T", cache));
  EXPECT_FALSE(LookupThemeIndex({root.Path()}, "Later", cache));
  root.Write("Later/index.theme", "[Icon Theme]\n");
  EXPECT_FALSE(LookupThemeIndex({root.Path()}, "Later", cache)) << "absence is remembered";
  ASSERT_TRUE(LookupThemeIndex({root.Path()}, "T", cache));
  // The first root with a parsable index wins.
  TempDir first;
  first.Write("T/index.theme", "no section here\n");
  ThemeIndexCache fresh;
  auto t = LookupThemeIndex({first.Path(), root.Path()}, "T", fresh);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->inherits, std::vector<std::string>{"X"});
}

TEST(IconRoots, FromTheEnvironmentExistingAndOnce) {
  TempDir t;
  for (const char* d : {"home/.icons", "home/.local/share/icons", "data/icons", "d1/icons", "d1/pixmaps",
                        "home/.local/share/flatpak/exports/share/icons"}) {
    std::filesystem::create_directories(t / d);
  }
  EnvGuard home("HOME"), dataHome("XDG_DATA_HOME"), dataDirs("XDG_DATA_DIRS");
  home.Set((t / "home").c_str());
  dataHome.Set((t / "data").c_str());
  dataDirs.Set((" " + t / "d1" + " ::" + t / "d2" + ":" + t / "d1/").c_str());
  std::vector<std::string> want = {t / "data/icons", t / "home/.icons",
                                   t / "home/.local/share/flatpak/exports/share/icons"};
  if (IsDir("/var/lib/flatpak/exports/share/icons")) want.push_back("/var/lib/flatpak/exports/share/icons");
  want.push_back(t / "d1/icons");  // d2 has none; d1 appears once
  if (IsDir("/usr/share/icons")) want.push_back("/usr/share/icons");
  EXPECT_EQ(IconRoots(), want);

  dataHome.Set("");
  EXPECT_EQ(IconRoots().front(), t / "home/.local/share/icons");

  std::vector<std::string> pix = {t / "d1/pixmaps"};
  if (IsDir("/usr/share/pixmaps")) pix.push_back("/usr/share/pixmaps");
  EXPECT_EQ(PixmapRoots(), pix);
}

class CurrentTheme : public ::testing::Test {
 protected:
  void SetUp() override {
    theme_.Set(nullptr);
    path_.Set(bin_.Path().c_str());
  }
  TempDir bin_;
  EnvGuard theme_{"TARVIK_ICON_THEME"};
  EnvGuard path_{"PATH"};
};

TEST_F(CurrentTheme, TheVariableWinsUnlessBlank) {
  writeScript(bin_, "gsettings", "echo \"'FromGsettings'\"\n");
  theme_.Set("  Papirus\t");
  EXPECT_EQ(CurrentIconTheme(), "Papirus");
  theme_.Set(" \t ");
  EXPECT_EQ(CurrentIconTheme(), "FromGsettings");
}

TEST_F(CurrentTheme, GsettingsOutputAndFailures) {
  struct tc {
    const char* name;
    std::string script;
    std::string want;
  } const cases[] = {
      {"single quotes", "[ \"$*\" = 'get org.gnome.desktop.interface icon-theme' ] || exit 9\necho \"'Yaru-dark'\"\n",
       "Yaru-dark"},
      {"double quotes and blanks", "printf '  \"Papirus\"\\n\\n'\n", "Papirus"},
      {"empty value", "echo \"''\"\n", ""},
      {"failing command", "echo \"'Nope'\"; exit 1\n", ""},
      {"killed by a signal", "kill -TERM $$\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript(bin_, "gsettings", c.script);
    EXPECT_EQ(CurrentIconTheme(), c.want);
  }
}

TEST_F(CurrentTheme, OnlyAbsolutePathEntriesAreSearched) {
  writeScript(bin_, "gsettings", "echo \"'Found'\"\n");
  auto rel = std::filesystem::relative(bin_.Path(), std::filesystem::current_path()).string();
  path_.Set((rel + "::.").c_str());
  EXPECT_EQ(CurrentIconTheme(), "");
  path_.Set((rel + ":/nonexistent:" + bin_.Path()).c_str());
  EXPECT_EQ(CurrentIconTheme(), "Found");
}

TEST_F(CurrentTheme, ASlowGsettingsIsKilledAtTheLimit) {
  // PATH holds only the stand-in, so the script names its tools in full.
  writeScript(bin_, "gsettings", "echo $$ > \"$0.pid\"\nexec /bin/sleep 30\n");
  auto began = Clock::now();
  EXPECT_EQ(CurrentIconTheme(), "");
  // It waited for the limit, and the limit (not the script's 30 s) ended the wait.
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(1900));
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
  std::ifstream pidFile(bin_ / "gsettings.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pidFile >> pid);
  EXPECT_NE(::kill(pid, 0), 0) << "the slow gsettings is still running";
}

// The committed fixture "Fix" as the current theme, its XDG tree as the only data directory.
class FixTheme : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Set(tmp_.Path().c_str());
    dataHome_.Set((tmp_ / "data").c_str());
    dataDirs_.Set(testdata("share").c_str());
    theme_.Set("Fix");
  }
  // The Fix directories in the order DirsFor gives them, relative to the theme.
  std::vector<std::string> fixOrder(IconCache& c, int64_t size) {
    std::string prefix = testdata("share/icons/Fix/");
    std::vector<std::string> out;
    for (const IconDir* d : *c.DirsFor(size)) {
      if (d->path.starts_with(prefix)) out.push_back(d->path.substr(prefix.size()));
    }
    return out;
  }
  TempDir tmp_;
  EnvGuard home_{"HOME"}, dataHome_{"XDG_DATA_HOME"}, dataDirs_{"XDG_DATA_DIRS"}, theme_{"TARVIK_ICON_THEME"};
};

TEST_F(FixTheme, OrderBySizeWithLargerPreferred) {
  IconCache c({});
  struct tc {
    int64_t size;
    std::vector<std::string> want;
  } const cases[] = {
      // Scalable directories reach 56 exactly; 64 and 48 are both 8 away and the larger wins.
      {56, {"scalable/apps", "swapped/apps", "64x64/apps", "48x48/apps", "48x48@1/apps", "32x32/apps", "lower/apps",
            "nocontext", "48x48/status"}},
      {40, {"scalable/apps", "swapped/apps", "48x48/apps", "48x48@1/apps", "64x64/apps", "32x32/apps", "lower/apps",
            "nocontext", "48x48/status"}},
      // Four directories fit 48 exactly: they keep the order of the index.
      {48, {"scalable/apps", "48x48/apps", "swapped/apps", "48x48@1/apps", "64x64/apps", "32x32/apps", "lower/apps",
            "nocontext", "48x48/status"}},
      // Everything is below 600: the scalable directory's 512 is nearest, then 64 (two at 64 keep their order).
      {600, {"scalable/apps", "64x64/apps", "swapped/apps", "48x48/apps", "48x48@1/apps", "32x32/apps", "lower/apps",
             "nocontext", "48x48/status"}},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.size);
    EXPECT_EQ(fixOrder(c, c2.size), c2.want);
  }
  EXPECT_EQ(c.DirsFor(48).get(), c.DirsFor(48).get()) << "one ordering per size, shared";
}

TEST_F(FixTheme, ApplicationDirectoriesOfEveryThemeComeFirst) {
  IconCache c({});
  auto dirs = c.DirsFor(48);
  // Application directories in theme order, then the pixmaps, then the rest in theme order.
  size_t firstOther = 0;
  while (firstOther < dirs->size() && (*dirs)[firstOther]->appCtx) firstOther++;
  ASSERT_LT(firstOther, dirs->size());
  for (size_t i = 1; i < dirs->size(); i++) {
    if (i == firstOther) continue;
    EXPECT_LE((*dirs)[i - 1]->themeIdx, (*dirs)[i]->themeIdx) << (*dirs)[i]->path;
  }
  EXPECT_EQ((*dirs)[firstOther - 1]->themeIdx, kPixmapThemeIdx);
  EXPECT_EQ((*dirs)[firstOther]->path, testdata("share/icons/Fix/48x48/status"));
  EXPECT_EQ(c.AllDirs().front().path, testdata("share/icons/Fix/32x32/apps"));
}

TEST_F(FixTheme, CandidatesFollowTheOrder) {
  IconCache c({});
  std::string fix = testdata("share/icons/Fix/"), parent = testdata("share/icons/FixParent/");
  struct tc {
    const char* name;
    int64_t size;
    std::string want;
  } const cases[] = {
      {"sz", 56, fix + "64x64/apps/sz.png"},
      {"sz", 40, fix + "48x48/apps/sz.png"},
      {"sz", 20, fix + "32x32/apps/sz.png"},
      {"sz", 100, fix + "64x64/apps/sz.png"},
      {"both", 48, fix + "scalable/apps/both.svg"},
      {"tie", 48, fix + "scalable/apps/tie.svg"},
      {"org.example.App", 48, fix + "48x48/apps/org.example.App.png"},
      {"org.example.App.PNG", 48, fix + "48x48/apps/org.example.App.png"},
      {"org.example.App.xpm", 48, fix + "48x48/apps/org.example.App.png"},
      {"org.example.App.Svgz", 48, fix + "48x48/apps/org.example.App.png"},
      {"away", 48, parent + "48x48/apps/away.png"},  // an application icon of the parent beats a status icon
      {"parent-only", 48, parent + "48x48/apps/parent-only.png"},
      {"logo", 48, testdata("share/pixmaps/logo.png")},  // a pixmap beats a status icon
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(std::string(c2.name) + " @" + std::to_string(c2.size));
    auto it = c.Candidates(c2.name, c2.size);
    ASSERT_TRUE(it) << it.error().Text();
    EXPECT_EQ(it->Next().value_or(""), c2.want);
  }
  // An absolute path is used as it is, whatever its extension, and alone.
  auto abs = c.Candidates(fix + "index.theme", 48);
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Next().value_or(""), fix + "index.theme");
  EXPECT_FALSE(abs->Next());
  // Each directory yields at most one file, in order, until the list ends.
  auto it = c.Candidates("sz", 56);
  ASSERT_TRUE(it);
  std::vector<std::string> all;
  while (auto p = it->Next()) all.push_back(*p);
  EXPECT_EQ(all, (std::vector<std::string>{fix + "64x64/apps/sz.png", fix + "48x48/apps/sz.png",
                                           fix + "32x32/apps/sz.png"}));
}

TEST_F(FixTheme, CandidateErrors) {
  IconCache c({});
  struct tc {
    const char* name;
    const char* text;
  } const cases[] = {
      {"", "desktop: 图标未找到"},
      {"no-such-icon", "desktop: 图标未找到: no-such-icon"},
      {"/nonexistent/x.png", "desktop: 图标未找到: /nonexistent/x.png"},
      {"apps/sz", "desktop: 图标未找到: apps/sz"},
      {"../Fix/48x48/apps/sz.png", "desktop: 图标未找到: ../Fix/48x48/apps/sz.png"},
      {".png", "desktop: 图标未找到: .png"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    auto it = c.Candidates(c2.name, 48);
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().Text(), c2.text);
    EXPECT_TRUE(it.error().Is(ErrKind::kIconNotFound));
  }
  // A directory is not an icon, even by absolute path.
  EXPECT_FALSE(c.Candidates(testdata("share/icons/Fix"), 48));
}

}  // namespace
}  // namespace tarvik::desktop
