// Icons end to end inside the agent's library: real Adwaita icons and fixture images drawn by the real render
// helper (tarvik-render), the refusal of oversized images before anything decodes them, the memory, miss and
// disk caches with their bounds, and the helper pool when helpers die, hang or idle.
#include "desktop/icon_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/file_io.h"
#include "desktop/icon_input.h"
#include "tests/support/env_guard.h"
#include "tests/support/png_decode.h"
#include "tests/support/temp_dir.h"

namespace tarvik::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DecodePNG;
using testing::EnvGuard;
using testing::ReadFileText;
using testing::TempDir;

std::string testdata(std::string_view rel) {
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  return std::string(src ? src : ".") + "/src/desktop/testdata/" + std::string(rel);
}

IconCacheOptions options(std::string cacheDir = "") {
  IconCacheOptions o;
  o.cacheDir = std::move(cacheDir);
  o.render.helper = TARVIK_RENDER_HELPER;
  return o;
}

// The environment of a desktop whose theme is `theme`, with the system's XDG data directories plus
// `extraData` in front, and an empty home.
class IconRender : public ::testing::Test {
 protected:
  void useTheme(const char* theme, const std::string& extraData = "") {
    home_.Set(tmp_.Path().c_str());
    dataHome_.Set((tmp_ / "data").c_str());
    std::string dirs = (extraData.empty() ? "" : extraData + ":") + "/usr/local/share:/usr/share";
    dataDirs_.Set(dirs.c_str());
    theme_.Set(theme);
  }
  void SetUp() override { useTheme("Adwaita"); }

  TempDir tmp_;
  EnvGuard home_{"HOME"}, dataHome_{"XDG_DATA_HOME"}, dataDirs_{"XDG_DATA_DIRS"}, theme_{"TARVIK_ICON_THEME"};
};

TEST_F(IconRender, RendersRealAdwaitaIcons) {
  IconCache c(options());
  struct tc {
    const char* name;
    int64_t size;
  } const cases[] = {
      {"computer-symbolic", 128},       // SVG
      {"user-trash-symbolic", 17},      // SVG at an odd size
      {"accessories-calculator", 100},  // PNG, scaled down from 256
      {"accessories-calculator", 300},  // PNG, scaled down from 512
      {"help-contents-symbolic", 48},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.name) + " @" + std::to_string(t.size));
    auto png = c.PNG(t.name, t.size);
    ASSERT_TRUE(png) << png.error().Text();
    auto img = DecodePNG(*png);
    ASSERT_TRUE(img) << "not a PNG";
    EXPECT_EQ(img->width, t.size);
    EXPECT_EQ(img->height, t.size);
    EXPECT_TRUE(img->AnyVisible());
  }
}

TEST_F(IconRender, APNGOfTheRequestedSizeIsPassedThrough) {
  IconCache c(options());
  auto it = c.Candidates("accessories-calculator", 48);
  ASSERT_TRUE(it) << it.error().Text();
  std::string file = it->Next().value_or("");
  ASSERT_TRUE(file.ends_with("/48x48/legacy/accessories-calculator.png")) << file;
  auto png = c.PNG("accessories-calculator", 48);
  ASSERT_TRUE(png) << png.error().Text();
  EXPECT_EQ(*png, ReadFileText(file));
  EXPECT_EQ(c.Renderer().Running(), 0u) << "passing a file through needs no helper";

  // The same file at another size is decoded and drawn.
  auto up = c.RenderPNG(testdata("img/square48.png"), 64);
  ASSERT_TRUE(up) << up.error().Text();
  auto img = DecodePNG(*up);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 64);
  EXPECT_EQ(img->Alpha(0, 0), 255);
  EXPECT_EQ(img->Alpha(63, 63), 255);
  EXPECT_EQ(*c.RenderPNG(testdata("img/square48.png"), 48), ReadFileText(testdata("img/square48.png")));
}

TEST_F(IconRender, FixtureImagesLandWhereTheyShould) {
  IconCache c(options());
  struct tc {
    const char* file;
    int size;
    std::vector<int> box;  // visible pixels: x0, y0, x1, y1
    int x, y;              // a pixel inside the picture and its colour
    uint8_t r, g, b;
  } const cases[] = {
      {"wide.png", 64, {0, 16, 63, 47}, 32, 32, 255, 0, 0},  // 100 × 50 becomes 64 × 32, rows 16–47
      {"wide.svg", 64, {0, 16, 63, 47}, 32, 32, 255, 0, 0},
      {"red.gif", 16, {0, 0, 15, 15}, 8, 8, 255, 0, 0},
      {"current-styled.svg", 16, {0, 0, 15, 15}, 8, 8, 0, 255, 0},      // the style rule's colour
      {"current-plain.svg", 16, {0, 0, 15, 15}, 8, 8, 0xbe, 0xbe, 0xbe},  // the default
      {"compressed.png", 16, {0, 0, 15, 15}, 8, 8, 255, 0, 255},        // gzip'd SVG under a .png name
      {"zero-viewbox.svg", 32, {0, 0, 7, 7}, 4, 4, 0, 0, 255},          // one pixel per user unit
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.file);
    auto png = c.RenderPNG(testdata(std::string("img/") + t.file), t.size);
    ASSERT_TRUE(png) << png.error().Text();
    auto img = DecodePNG(*png);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, t.size);
    EXPECT_EQ(img->VisibleBox(), t.box);
    const uint8_t* px = img->At(t.x, t.y);
    EXPECT_EQ(px[0], t.r);
    EXPECT_EQ(px[1], t.g);
    EXPECT_EQ(px[2], t.b);
    EXPECT_EQ(px[3], 255);
  }
}

TEST_F(IconRender, ImagesThatCannotBeDrawn) {
  IconCache c(options());
  TempDir dir;
  std::string ihdr("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xc3\x50\0\0\xc3\x50\x08\x06\0\0\0", 29);
  dir.Write("bomb.png", ihdr + std::string("\0\0\0\0\0\0\0\x10IDAT", 12) + std::string(64, 'x'));
  dir.Write("bomb.gif", std::string("GIF89a\xff\xff\xff\xff\x80\0\0", 13) + std::string(64, '\0'));
  dir.Write("bomb.jpg", std::string("\xff\xd8\xff\xc0\x00\x11\x08\xc3\x50\xc3\x50\x03", 12) + std::string(64, '\0'));
  dir.Write("broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "cut");
  dir.Write("text.png", "just text");
  dir.Write("bad.svg", "<svg xmlns='http://www.w3.org/2000/svg'><unclosed");
  struct tc {
    std::string path;
    std::string error;  // a part of the error text
  } const cases[] = {
      {dir / "bomb.png", "图标位图过大（50000×50000，上限 4096×4096）"},
      {dir / "bomb.gif", "图标位图过大（65535×65535"},
      {dir / "bomb.jpg", "图标位图过大（50000×50000"},
      {dir / "broken.png", "png: unexpected EOF"},
      {dir / "text.png", "image: unknown format"},
      {testdata("img/invisible.svg"), "SVG 渲染结果完全透明"},
      {dir / "bad.svg", "SVG 解析失败"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.path);
    auto r = c.RenderPNG(t.path, 64);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(t.error), std::string::npos) << r.error().Text();
  }
  // The oversized and broken rasters never reached a decoder: the checks ran before any helper started.
  IconCache fresh(options());
  for (const char* f : {"bomb.png", "bomb.gif", "bomb.jpg", "broken.png", "text.png"}) {
    EXPECT_FALSE(fresh.RenderPNG(dir / f, 64));
  }
  EXPECT_EQ(fresh.Renderer().Running(), 0u);

  // Through PNG: the render error names the icon and the file.
  auto viaName = c.PNG(dir / "bomb.png", 64);
  ASSERT_FALSE(viaName);
  EXPECT_EQ(viaName.error().Text(), "desktop: 渲染图标 \"" + dir / "bomb.png" + "\" (" + dir / "bomb.png" +
                                        "): 图标位图过大（50000×50000，上限 4096×4096）");
  EXPECT_FALSE(viaName.error().Is(ErrKind::kIconNotFound));
}

// A theme of our own in a temporary XDG data directory.
class IconCaches : public IconRender {
 protected:
  void SetUp() override {
    data_.Write("icons/Tmp/index.theme",
                "[Icon Theme]\nDirectories=scalable/apps,48x48/apps\n"
                "[scalable/apps]\nSize=48\nMinSize=8\nMaxSize=512\nType=Scalable\n"
                "[48x48/apps]\nSize=48\nType=Fixed\n");
    useTheme("Tmp", data_.Path());
  }
  void icon(const std::string& rel, const std::string& fixture) {
    data_.Write("icons/Tmp/" + rel, ReadFileText(testdata("img/" + fixture)));
  }
  std::string iconPath(const std::string& rel) const { return data_ / ("icons/Tmp/" + rel); }
  TempDir data_;
};

TEST_F(IconCaches, AFailedCandidateGivesWayToTheNext) {
  icon("scalable/apps/app.svg", "invisible.svg");
  icon("48x48/apps/app.png", "square48.png");
  ASSERT_EQ(::mkfifo(iconPath("scalable/apps/piped.svg").c_str(), 0600), 0);
  icon("48x48/apps/piped.png", "square48.png");
  IconCache c(options());
  EXPECT_EQ(c.PNG("app", 48).value_or(""), ReadFileText(testdata("img/square48.png")));
  // A named pipe among the candidates is skipped, never opened for a blocking read.
  EXPECT_EQ(c.PNG("piped", 48).value_or(""), ReadFileText(testdata("img/square48.png")));

  icon("scalable/apps/none.svg", "invisible.svg");
  auto none = c.PNG("none", 48);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "desktop: 渲染图标 \"none\" (" + iconPath("scalable/apps/none.svg") +
                                     "): SVG 渲染结果完全透明，解析器可能不支持其中的某些特性");
  // A failed render is not remembered: once the file is fixed the next request draws it.
  icon("scalable/apps/none.svg", "wide.svg");
  EXPECT_TRUE(c.PNG("none", 48));
}

TEST_F(IconCaches, PNGChecksNameAndSize) {
  IconCache c(options());
  icon("48x48/apps/app.png", "square48.png");
  EXPECT_TRUE(c.PNG("  app \t", 48)) << "names are trimmed";
  EXPECT_EQ(c.PNG(" \t", 48).error().Text(), "desktop: 图标未找到");
  EXPECT_TRUE(c.PNG(" ", 48).error().Is(ErrKind::kIconNotFound));
  EXPECT_EQ(c.PNG("app", 0).error().Text(), "desktop: 图标尺寸 0 不合法（应在 1..1024）");
  EXPECT_EQ(c.PNG("app", 1025).error().Text(), "desktop: 图标尺寸 1025 不合法（应在 1..1024）");
  EXPECT_TRUE(c.PNG("app", 1024));
  EXPECT_TRUE(c.PNG("app", 1));
}

TEST_F(IconCaches, MissesAreRememberedForEverySize) {
  IconCache c(options());
  auto first = c.PNG("later", 48);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "desktop: 图标未找到: later");
  icon("48x48/apps/later.png", "square48.png");
  for (int64_t size : {48, 64}) {
    auto again = c.PNG("later", size);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "desktop: 图标未找到");  // bare: answered from the miss set
    EXPECT_TRUE(again.error().Is(ErrKind::kIconNotFound));
  }
  // A new cache (a restart) looks again.
  IconCache restarted(options());
  EXPECT_TRUE(restarted.PNG("later", 48));
}

TEST_F(IconCaches, TheMissSetStartsOverPastItsBound) {
  auto o = options();
  o.missNames = 2;
  IconCache c(o);
  EXPECT_FALSE(c.PNG("a", 48));
  EXPECT_FALSE(c.PNG("b", 48));
  icon("48x48/apps/a.png", "square48.png");
  EXPECT_FALSE(c.PNG("a", 48)) << "still remembered";
  EXPECT_FALSE(c.PNG("c", 48));  // the third miss clears the set first
  EXPECT_TRUE(c.PNG("a", 48));
}

TEST_F(IconCaches, MemoryThenDiskAfterARestart) {
  TempDir cache;
  std::string dir = cache / "conf/iconcache";
  icon("48x48/apps/app.png", "square48.png");
  std::string want;
  {
    IconCache c(options(dir));
    auto png = c.PNG("app", 64);
    ASSERT_TRUE(png) << png.error().Text();
    want = *png;
    std::string file = dir + "/" + CacheKey("app", 64);
    EXPECT_EQ(ReadFileText(file), want);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The second request is a memory hit: neither the theme file nor the disk copy is needed.
    ::unlink(iconPath("48x48/apps/app.png").c_str());
    ::rename(file.c_str(), (file + ".away").c_str());
    EXPECT_EQ(c.PNG("app", 64).value_or(""), want);
    ::rename((file + ".away").c_str(), file.c_str());
  }
  // After a restart the disk copy answers without any search: the icon no longer exists in the theme.
  IconCache restarted(options(dir));
  EXPECT_EQ(restarted.PNG(" app ", 64).value_or(""), want);
  EXPECT_FALSE(restarted.PNG("app", 48)) << "other sizes still need the file";
  auto names = ListDir(dir);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u) << "no temporary files left behind";
}

TEST_F(IconCaches, MemoryCacheDropsTheLeastRecentlyUsed) {
  for (const char* n : {"a", "b", "c"}) icon(std::string("48x48/apps/") + n + ".png", "square48.png");
  size_t one = ReadFileText(testdata("img/square48.png")).size();  // each entry is the file itself
  auto o = options();
  o.memBytes = 3 * one - 1;  // room for two; the third evicts down to three quarters
  IconCache c(o);
  ASSERT_TRUE(c.PNG("a", 48));
  ASSERT_TRUE(c.PNG("b", 48));
  ASSERT_TRUE(c.PNG("a", 48));  // a is now more recent than b
  ASSERT_TRUE(c.PNG("c", 48));
  for (const char* n : {"a", "b", "c"}) ::unlink(iconPath(std::string("48x48/apps/") + n + ".png").c_str());
  EXPECT_TRUE(c.PNG("a", 48));
  EXPECT_TRUE(c.PNG("c", 48));
  EXPECT_FALSE(c.PNG("b", 48)) << "b should have been dropped";
}

TEST_F(IconCaches, DiskCacheIsPrunedToItsNewestEntries) {
  TempDir cache;
  auto o = options(cache / "iconcache");
  o.diskEntries = 2;
  IconCache c(o);
  icon("48x48/apps/app.png", "square48.png");
  for (int64_t size : {16, 24, 32, 40}) ASSERT_TRUE(c.PNG("app", size));
  auto names = ListDir(cache / "iconcache");
  ASSERT_TRUE(names);
  EXPECT_LE(names->size(), 2u);
  EXPECT_TRUE(Exists(cache / "iconcache/" + CacheKey("app", 40)));
}

TEST(CacheKey, SHA256PrefixAndSize) {
  EXPECT_EQ(CacheKey("abc", 64), "ba7816bf8f01cfea414140de-64.png");
  EXPECT_EQ(CacheKey("", 1), "e3b0c44298fc1c149afbf4c8-1.png");
}

TEST_F(IconRender, ConcurrentRequestsShareTheHelpers) {
  auto o = options();
  o.render.maxHelpers = 2;
  IconCache c(o);
  const char* names[] = {"computer-symbolic", "user-trash-symbolic", "accessories-calculator", "battery-symbolic"};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; i++) {
        if (c.PNG(names[(t + i) % 4], 20 + t)) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_LE(c.Renderer().Running(), 2u);
}

// The pool with stand-in helpers that misbehave on purpose, and the real one.
class RenderPoolTest : public ::testing::Test {
 protected:
  std::string script(const std::string& body) {
    std::string name = "helper" + std::to_string(n_++);
    dir_.Write(name, "#!/bin/sh\n" + body);
    ::chmod((dir_ / name).c_str(), 0755);
    return dir_ / name;
  }
  TempDir dir_;
  int n_ = 0;
};

TEST_F(RenderPoolTest, HelpersThatDieOrHang) {
  std::string svg = ReadFileText(testdata("img/wide.svg"));
  struct tc {
    const char* name;
    std::string helper;
    renderproto::JobKind kind;
    std::string error;
  } const cases[] = {
      {"crash on an SVG", script("ulimit -c 0\nkill -SEGV $$\n"), renderproto::JobKind::kSVG,
       "SVG 解析器出错: 图标渲染进程异常退出: 被信号 SIGSEGV 终止"},
      {"exit on a raster", script("exit 3\n"), renderproto::JobKind::kRaster, "图标渲染进程异常退出: 退出状态 3"},
      {"hang", script("exec sleep 30\n"), renderproto::JobKind::kSVG, "图标渲染超时（200ms）"},
      {"garbage reply", script("head -c 40 /dev/zero\nexec sleep 30\n"), renderproto::JobKind::kSVG,
       "图标渲染进程异常退出: 回复格式不对"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    RenderPool pool({.helper = t.helper, .maxHelpers = 1, .jobTimeout = 200ms});
    auto r = pool.Render(t.kind, svg, 16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), t.error);
    EXPECT_EQ(pool.Running(), 0u) << "a failed helper is stopped";
  }
  RenderPool missing({.helper = dir_ / "nonexistent"});
  auto r = missing.Render(renderproto::JobKind::kSVG, svg, 16);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("desktop: 启动图标渲染进程失败: ")) << r.error().Text();
  EXPECT_EQ(missing.Running(), 0u);
}

TEST_F(RenderPoolTest, IdleHelpersAreStoppedAndDeadOnesReplaced) {
  std::string svg = ReadFileText(testdata("img/wide.svg"));
  RenderPool pool({.helper = TARVIK_RENDER_HELPER, .maxHelpers = 1, .idleTimeout = 300ms});
  ASSERT_TRUE(pool.Render(renderproto::JobKind::kSVG, svg, 16));
  auto idle = pool.IdlePids();
  ASSERT_EQ(idle.size(), 1u);
  // Killed from outside while idle: the next job notices and runs on a fresh helper.
  ::kill(idle[0], SIGKILL);
  auto again = pool.Render(renderproto::JobKind::kSVG, svg, 16);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(pool.IdlePids().size(), 1u);
  pid_t second = pool.IdlePids()[0];
  EXPECT_NE(second, idle[0]);
  // Left alone, the helper is stopped after its idle time, and reaped.
  auto until = Clock::now() + 10s;
  while (pool.Running() > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.Running(), 0u);
  EXPECT_NE(::kill(second, 0), 0);
  // And a new job starts a new one.
  EXPECT_TRUE(pool.Render(renderproto::JobKind::kSVG, svg, 16));
  EXPECT_EQ(pool.Running(), 1u);
}

}  // namespace
}  // namespace tarvik::desktop
