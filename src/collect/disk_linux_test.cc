#include "collect/disk_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "collect/tree_for_test.h"

namespace tarvik::collect {
namespace {

using fixture::FixtureRoots;

TEST(UnescapeMount, Cases) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/media/My\\040Passport", "/media/My Passport"},
      {"a\\011b\\012c\\134d", "a\tb\nc\\d"},
      {"\\377", "\377"},
      {"\\400", "\\400"},       // above 0377: stays literal
      {"\\08x", "\\08x"},       // not octal
      {"ab\\04", "ab\\04"},     // too close to the end
      {"x\\\\040", "x\\ "},     // the first backslash stays, the second starts an escape
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeMount(c.in), c.want);
  }
}

TEST(ReadMounts, LocalFilesystemsOncePerDevice) {
  const std::map<std::string, FsStats> sizes{
      {"/", {4096, 250000000, 100000000}},
      {"/home", {4096, 250000000, 100000000}},
      {"/boot/efi", {512, 1048576, 1000000}},
      {"/media/alex/My Passport", {4096, 244190208, 200000000}},
      {"/mnt/stale", {4096, 0, 0}},  // zero size: skipped, and must not hide the next mount of sdb1
      {"/mnt/backup", {4096, 1000, 1200}},  // free above total (corrupt statistics): used 0, no wrap
  };
  std::vector<std::string> asked;
  auto statFs = [&](const std::string& p) -> std::optional<FsStats> {
    asked.push_back(p);
    auto it = sizes.find(p);
    if (it == sizes.end()) return std::nullopt;  // /mnt/gone
    return it->second;
  };
  auto mounts = ReadMounts(FixtureRoots("laptop"), statFs);
  ASSERT_EQ(mounts.size(), 4u);
  struct Want {
    std::string path, dev, fs;
    uint64_t total, used;
  } want[] = {
      {"/", "/dev/nvme0n1p2", "btrfs", 4096ull * 250000000, 4096ull * 150000000},
      {"/boot/efi", "/dev/nvme0n1p1", "vfat", 512ull * 1048576, 512ull * 48576},
      {"/media/alex/My Passport", "/dev/sda1", "ntfs3", 4096ull * 244190208, 4096ull * 44190208},
      {"/mnt/backup", "/dev/sdb1", "ext4", 4096ull * 1000, 0},
  };
  for (size_t i = 0; i < mounts.size(); i++) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(mounts[i].path, want[i].path);
    EXPECT_EQ(mounts[i].device, want[i].dev);
    EXPECT_EQ(mounts[i].fsType, want[i].fs);
    EXPECT_EQ(mounts[i].total, want[i].total);
    EXPECT_EQ(mounts[i].used, want[i].used);
  }
  // Other types are never queried (a hung network or FUSE mount would block the sample), nor are later
  // mounts of a device already reported.
  EXPECT_THAT(asked, ::testing::ElementsAre("/", "/boot/efi", "/media/alex/My Passport", "/mnt/stale",
                                            "/mnt/backup", "/mnt/gone"));
}

TEST(ReadMounts, UnreadableMountsFileGivesNone) {
  fixture::TempTree t;
  EXPECT_TRUE(ReadMounts(t.Roots(), [](const std::string&) { return FsStats{4096, 1, 0}; }).empty());
}

TEST(ReadDiskCounters, WholeDisksOnly) {
  // nvme0n1 and sda count; their partitions, dm-0, loop0, zram0 and sr0 do not.
  diskCounters c = ReadDiskCounters(FixtureRoots("laptop"));
  EXPECT_EQ(c.readBytes, (12301840ull + 1048576) * 512);
  EXPECT_EQ(c.writeBytes, (33048312ull + 8192) * 512);
}

TEST(SkipBlockDev, Names) {
  auto roots = FixtureRoots("laptop");
  for (const char* name : {"loop0", "ram0", "zram0", "dm-0", "md127", "sr0", "fd0", "nvme0n1p1", "sda1"}) {
    EXPECT_TRUE(SkipBlockDev(roots, name)) << name;
  }
  for (const char* name : {"nvme0n1", "sda", "mmcblk0", "vda"}) {
    EXPECT_FALSE(SkipBlockDev(roots, name)) << name;
  }
}

}  // namespace
}  // namespace tarvik::collect
