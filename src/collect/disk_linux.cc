/*
 * Lists mounted local filesystems with their sizes and adds up the bytes moved by whole disks.
 * Mount lines are filtered by type, unescaped, sized and then kept once per device. Disk lines go
 * through SkipBlockDev, so that traffic seen on a partition or a stacked device is not added to
 * that of the disk below. A source that cannot be read gives an empty list or zero totals, not an
 * error.
 */
#include "collect/disk_linux.h"

#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/file_io.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tarvik::collect {

namespace {

constexpr std::array<std::string_view, 14> kLocalFS{"ext2", "ext3",  "ext4",     "btrfs", "xfs",
                                                    "f2fs", "jfs",   "reiserfs", "zfs",   "vfat",
                                                    "exfat", "ntfs", "ntfs3",    "bcachefs"};

// Compared as prefixes, so "md" covers md0 and md127 alike.
constexpr std::array<std::string_view, 7> kSkippedBlockPrefixes{"loop", "ram", "zram", "dm-",
                                                                "md",   "sr",  "fd"};

bool isOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::optional<FsStats> SystemStatFs(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  return FsStats{static_cast<uint64_t>(st.f_bsize), static_cast<uint64_t>(st.f_blocks),
                 static_cast<uint64_t>(st.f_bfree)};
}

std::string UnescapeMount(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // A first digit of at most 3 keeps the value within one byte: \377 is 3 * 64 + 7 * 8 + 7 =
    // 255, while \400 would be 256. The length test makes sure all three digits lie inside the
    // text.
    if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
        isOctal(text[i + 3]) && text[i + 1] <= '3') {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      // Together with the loop's own step this passes the backslash and its three digits.
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<MountInfo> ReadMounts(const KernelRoots& roots, const StatFsFn& statFs) {
  std::vector<MountInfo> out;
  auto text = ReadFile(roots.proc + "/self/mounts");
  if (!text) return out;
  std::unordered_set<std::string> reported;
  std::array<std::string_view, 3> f;  // device, mount point, filesystem type
  for (std::string_view line : EachLine(*text)) {
    if (SplitFields(line, f) < 3) continue;
    std::string_view fs = f[2];
    // Has to come before the statfs query, which can block on a network mount whose server does
    // not answer.
    if (std::find(kLocalFS.begin(), kLocalFS.end(), fs) == kLocalFS.end()) continue;
    std::string dev = UnescapeMount(f[0]);
    if (reported.contains(dev)) continue;
    std::string path = UnescapeMount(f[1]);
    auto st = statFs ? statFs(path) : SystemStatFs(path);
    // The device is not yet marked as reported, so a later mount of it still gets its chance.
    if (!st) continue;
    uint64_t total = st->blockSize * st->blocks;
    // A size of 0 (a filesystem still being set up, or a placeholder) is not shown, and the device stays
    // free for a later mount of it.
    if (total == 0) continue;
    // Guards the unsigned subtraction below: 1200 free of 1000 blocks gives 0 used instead of a
    // wrapped, huge number.
    uint64_t freeBlocks = std::min(st->freeBlocks, st->blocks);
    // Must copy dev, because the next statement moves it away.
    reported.insert(dev);
    out.push_back(MountInfo{std::move(path), std::move(dev), std::string(fs), total,
                            st->blockSize * (st->blocks - freeBlocks)});
  }
  return out;
}

bool SkipBlockDev(const KernelRoots& roots, std::string_view name) {
  for (std::string_view p : kSkippedBlockPrefixes) {
    if (StartsWith(name, p)) return true;
  }
  std::string partition = roots.sys + "/class/block/";
  // Names with a slash (cciss/c0d0p1) appear in sysfs with '!' in its place.
  for (char c : name) partition.push_back(c == '/' ? '!' : c);
  partition += "/partition";
  return Exists(partition);
}

diskCounters ReadDiskCounters(const KernelRoots& roots) {
  KernelFile diskstats(roots.proc + "/diskstats");
  return ReadDiskCounters(roots, diskstats);
}

diskCounters ReadDiskCounters(const KernelRoots& roots, KernelFile& diskstats) {
  diskCounters c;
  auto text = diskstats.ReadAll();
  if (!text) return c;
  // Ten slots end at sectors written, the last column needed here.
  std::array<std::string_view, 10> f;
  for (std::string_view line : EachLine(*text)) {
    // major minor name reads merged sectors-read ms writes merged sectors-written …
    if (SplitFields(line, f) < 10 || SkipBlockDev(roots, f[2])) continue;
    // 8 sectors add 4096 bytes. A column that is not a number adds 0, while the other one of the
    // same line still counts.
    c.readBytes += ParseUint(f[5]).value_or(0) * 512;
    c.writeBytes += ParseUint(f[9]).value_or(0) * 512;
  }
  return c;
}

}  // namespace tarvik::collect
