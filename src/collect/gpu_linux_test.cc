#include "collect/gpu_linux.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarvik::collect {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;

constexpr uint64_t kSec = 1'000'000'000;  // engine counters are nanoseconds
// PCI devices of the cards in testdata/gpu/sys: card0 (i915), card1 (amdgpu, with gpu_busy_percent 37),
// card2 (xe).
constexpr const char* kIntel = "0000:00:02.0";
constexpr const char* kAmd = "0000:03:00.0";

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

std::string fixture(const std::string& name) {
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/src/collect/testdata/gpu/" + name;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One DRM client reached through descriptor `fd` of process `pid`.
struct Client {
  std::string pid;
  std::string fd;
  std::string pdev;
  std::string id;
  std::map<std::string, uint64_t> engines;  // engine -> busy nanoseconds
};

// Replaces the process tree under `proc` with processes holding `clients`; every process also has a
// descriptor 0 on /dev/null.
void writeProc(const fs::path& proc, const std::vector<Client>& clients) {
  fs::remove_all(proc);
  for (const Client& c : clients) {
    fs::path dir = proc / c.pid;
    if (!fs::is_directory(dir / "fd")) {
      fs::create_directories(dir / "fd");
      fs::create_symlink("/dev/null", dir / "fd" / "0");
      writeFile(dir / "fdinfo" / "0", "pos:\t0\nflags:\t0100002\nmnt_id:\t24\nino:\t5\n");
    }
    fs::create_symlink("/dev/dri/renderD128", dir / "fd" / c.fd);
    std::string info = fmt::format(
        "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-pdev:\t{}\ndrm-client-id:\t{}\n", c.pdev, c.id);
    for (const auto& [engine, ns] : c.engines) info += fmt::format("drm-engine-{}:\t{} ns\n", engine, ns);
    info += "drm-engine-capacity-render:\t1\n";
    writeFile(dir / "fdinfo" / c.fd, info);
  }
  fs::create_directories(proc);
}

std::string opt(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; }
std::string opt(const std::optional<uint64_t>& v) { return v ? fmt::format("{}", *v) : "-"; }

std::string describe(const GPUInfo& g) {
  return fmt::format("{} ({}) busy={} video={} freq={} max={} temp={} mem={}/{}", g.name, g.driver,
                     opt(g.busyPct), opt(g.videoPct), opt(g.freqMHz), opt(g.maxMHz), opt(g.tempC),
                     opt(g.memUsed), opt(g.memTotal));
}

void expectPct(const std::optional<double>& got, const std::optional<double>& want, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.has_value(), want.has_value()) << opt(got) << " vs " << opt(want);
  if (want) {
    EXPECT_NEAR(*got, *want, 1e-9);
  }
}

// Records the directories the sampler lists, relative to the process root ("/" for the root itself).
struct ListRecorder {
  explicit ListRecorder(std::string r) : root(std::move(r)) {}
  std::string root;
  std::vector<std::string> dirs;

  GpuSampler::ListDirFn fn() {
    return [this](const std::string& dir) {
      dirs.push_back(dir == root ? "/" : dir.substr(root.size()));
      return ListDir(dir);
    };
  }
  std::vector<std::string> take() {
    std::vector<std::string> out = std::move(dirs);
    dirs.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(GpuSampler, ReadsEachCardFromItsFilesAndSkipsConnectors) {
  GpuSampler s(KernelRoots{.proc = fixture("proc"), .sys = fixture("sys")});
  s.Sample(t0);
  std::vector<GPUInfo> got = s.Sample(t0 + seconds(1));

  // card0 idles with gt_act_freq_mhz 0, so the requested clock is reported; card1 marks its active
  // shader clock level in pp_dpm_sclk and has its own busy file; card2 has clocks per tile and GT. The
  // fixture's clients did not run in the interval, so cards with clients report 0 % engine load.
  std::vector<std::string> want = {
      "Intel Graphics (i915) busy=0 video=0 freq=350 max=1150 temp=- mem=-/-",
      "AMD Radeon (amdgpu) busy=37 video=0 freq=2321 max=- temp=52 mem=1207959552/12868124672",
      "Intel Graphics (xe) busy=- video=- freq=1850 max=2400 temp=- mem=-/-",
  };
  std::vector<std::string> gotText;
  for (const GPUInfo& g : got) gotText.push_back(describe(g));
  EXPECT_EQ(gotText, want);
}

TEST(GpuSampler, LabelsCardsByExactVendorID) {
  struct Case {
    std::optional<std::string> vendor;
    std::string want;
  } cases[] = {
      {"0x10de\n", "NVIDIA"},     {"0x8086\n", "Intel Graphics"},
      {"0x1002\n", "AMD Radeon"}, {"0x1022\n", "AMD Radeon"},
      {" 0x10de \n", "NVIDIA"},   {"0x10DE\n", "nouveau"},  // upper-case hex is not the kernel's spelling
      {"0x1af4\n", "nouveau"},    {"0x10de0\n", "nouveau"},
      {std::nullopt, "nouveau"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor.value_or("(no vendor file)"));
    TempDir tmp;
    fs::path sys = tmp.Path();
    fs::path dev = sys / "devices/pci0000:00/0000:00:01.0/0000:01:00.0";
    fs::create_directories(dev / "drm/card0");
    fs::create_directories(sys / "class/drm");
    fs::create_directories(sys / "bus/pci/drivers/nouveau");
    fs::create_symlink("../../../../bus/pci/drivers/nouveau", dev / "driver");
    fs::create_symlink("../../../0000:01:00.0", dev / "drm/card0/device");
    fs::create_symlink("../../devices/pci0000:00/0000:00:01.0/0000:01:00.0/drm/card0",
                       sys / "class/drm/card0");
    if (c.vendor) writeFile(dev / "vendor", *c.vendor);

    auto got = GpuSampler(KernelRoots{.proc = tmp.Path() + "/proc", .sys = sys.string()}).Sample(t0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, c.want);
    EXPECT_EQ(got[0].driver, "nouveau");
  }
}

TEST(GpuSampler, EngineLoadOverOneInterval) {
  // Both samples walk all of the process tree (they are 10 s apart), so every client present is seen.
  struct Case {
    const char* name;
    std::vector<Client> before, after;
    std::optional<double> intelBusy, intelVideo, amdBusy, amdVideo;
  } cases[] = {
      {"render and video engines",
       {{"100", "5", kIntel, "1", {{"render", 10 * kSec}, {"video", 0}, {"video-enhance", 0}}}},
       {{"100",
         "5",
         kIntel,
         "1",
         {{"render", 12 * kSec + kSec / 2}, {"video", kSec}, {"video-enhance", kSec / 2}}}},
       25,
       15,
       37,
       std::nullopt},
      {"two descriptors of one client count once",
       {{"100", "5", kIntel, "1", {{"render", 0}}}, {"100", "6", kIntel, "1", {{"render", 0}}}},
       {{"100", "5", kIntel, "1", {{"render", 2 * kSec}}}, {"100", "6", kIntel, "1", {{"render", 2 * kSec}}}},
       20,
       0,
       37,
       std::nullopt},
      {"one client in two processes counts once",
       {{"100", "5", kIntel, "1", {{"render", 0}}}, {"200", "7", kIntel, "1", {{"render", 0}}}},
       {{"100", "5", kIntel, "1", {{"render", 2 * kSec}}}, {"200", "7", kIntel, "1", {{"render", 2 * kSec}}}},
       20,
       0,
       37,
       std::nullopt},
      {"one client id on two devices is two clients",
       {{"100", "5", kIntel, "1", {{"render", 0}}}, {"100", "6", kAmd, "1", {{"video", 0}}}},
       {{"100", "5", kIntel, "1", {{"render", kSec}}}, {"100", "6", kAmd, "1", {{"video", 3 * kSec}}}},
       10,
       0,
       37,
       30},
      {"render plus compute beyond the interval clamps to 100",
       {{"100", "5", kIntel, "1", {{"render", 0}, {"compute", 0}}}},
       {{"100", "5", kIntel, "1", {{"render", 8 * kSec}, {"compute", 7 * kSec}}}},
       100,
       0,
       37,
       std::nullopt},
      {"a client that appears adds none of its past time",
       {{"100", "5", kIntel, "1", {{"render", 0}}}},
       {{"100", "5", kIntel, "1", {{"render", kSec}}}, {"200", "7", kIntel, "2", {{"render", 500 * kSec}}}},
       10,
       0,
       37,
       std::nullopt},
      {"a client that goes away floors the load at 0",
       {{"100", "5", kIntel, "1", {{"render", 0}}}, {"200", "7", kIntel, "2", {{"render", 500 * kSec}}}},
       {{"100", "5", kIntel, "1", {{"render", kSec}}}},
       0,
       0,
       37,
       std::nullopt},
      {"the busy file wins over engines, video still comes from engines",
       {{"300", "4", kAmd, "9", {{"render", 0}, {"video", 0}, {"video-enhance", 0}}}},
       {{"300", "4", kAmd, "9", {{"render", 5 * kSec}, {"video", 2 * kSec}, {"video-enhance", kSec}}}},
       std::nullopt,
       std::nullopt,
       37,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string proc = tmp.Path() + "/proc";
    GpuSampler s(KernelRoots{.proc = proc, .sys = fixture("sys")});

    writeProc(proc, c.before);
    auto first = s.Sample(t0);
    ASSERT_EQ(first.size(), 3u);
    // No interval yet: only the busy file gives a load.
    expectPct(first[0].busyPct, std::nullopt, "first intel busy");
    expectPct(first[1].videoPct, std::nullopt, "first amd video");

    writeProc(proc, c.after);
    auto got = s.Sample(t0 + seconds(10));
    ASSERT_EQ(got.size(), 3u);
    expectPct(got[0].busyPct, c.intelBusy, "intel busy");
    expectPct(got[0].videoPct, c.intelVideo, "intel video");
    expectPct(got[1].busyPct, c.amdBusy, "amd busy");
    expectPct(got[1].videoPct, c.amdVideo, "amd video");
    expectPct(got[2].busyPct, std::nullopt, "xe busy");
  }
}

TEST(GpuSampler, WalksAllProcessesOnlyEveryTenSeconds) {
  TempDir tmp;
  const std::string proc = tmp.Path() + "/proc";
  ListRecorder rec(proc);
  GpuSampler s(KernelRoots{.proc = proc, .sys = fixture("sys")}, rec.fn());
  using V = std::vector<std::string>;

  writeProc(proc, {{"100", "5", kIntel, "1", {{"render", 0}}}});
  s.Sample(t0);
  EXPECT_EQ(rec.take(), (V{"/", "/100/fd"}));

  // Between full walks only cached processes are looked at: process 200 is not seen yet.
  writeProc(proc,
            {{"100", "5", kIntel, "1", {{"render", kSec}}}, {"200", "7", kIntel, "2", {{"render", 0}}}});
  auto got = s.Sample(t0 + seconds(5));
  EXPECT_EQ(rec.take(), (V{"/100/fd"}));
  expectPct(got[0].busyPct, 20, "cached scan");

  // Ten seconds after the last walk, the next one finds process 200. Its 3 s so far are its whole life as
  // far as the sampler knows, so they stay out of this interval.
  writeProc(proc, {{"100", "5", kIntel, "1", {{"render", 2 * kSec}}},
                   {"200", "7", kIntel, "2", {{"render", 3 * kSec}}}});
  got = s.Sample(t0 + seconds(10));
  EXPECT_EQ(rec.take(), (V{"/", "/100/fd", "/200/fd"}));
  expectPct(got[0].busyPct, 20, "full scan");

  // Process 100 opens a new client: its descriptor count changes, so it is rescanned from the one
  // listing; the new client's past time stays out again.
  writeProc(proc, {{"100", "5", kIntel, "1", {{"render", 2 * kSec + kSec / 10}}},
                   {"100", "6", kIntel, "3", {{"render", 50 * kSec}}},
                   {"200", "7", kIntel, "2", {{"render", 3 * kSec + kSec / 5}}}});
  got = s.Sample(t0 + seconds(11));
  EXPECT_EQ(rec.take(), (V{"/100/fd", "/200/fd"}));
  expectPct(got[0].busyPct, 30, "cached scan after a new descriptor");

  // From now on the new client counts.
  writeProc(proc, {{"100", "5", kIntel, "1", {{"render", 2 * kSec + kSec / 10}}},
                   {"100", "6", kIntel, "3", {{"render", 50 * kSec + kSec / 2}}},
                   {"200", "7", kIntel, "2", {{"render", 3 * kSec + kSec / 5}}}});
  got = s.Sample(t0 + seconds(12));
  EXPECT_EQ(rec.take(), (V{"/100/fd", "/200/fd"}));
  expectPct(got[0].busyPct, 50, "new client counted");
}

TEST(GpuSampler, MachineWithoutCardsNeverWalksProcesses) {
  TempDir tmp;
  const std::string proc = fixture("proc");  // holds GPU clients
  ListRecorder rec(proc);
  GpuSampler s(KernelRoots{.proc = proc, .sys = tmp.Path()}, rec.fn());
  EXPECT_TRUE(s.Sample(t0).empty());
  EXPECT_TRUE(s.Sample(t0 + seconds(20)).empty());
  EXPECT_TRUE(rec.dirs.empty());
}

}  // namespace
}  // namespace tarvik::collect
