// Readers of storage: mounted local filesystems from /proc/self/mounts (proc(5)) with their sizes from
// statfs(2), and bytes read and written by whole disks from /proc/diskstats
// (Documentation/admin-guide/iostats.rst). The statfs call sits behind a replaceable function so tests hand
// in canned sizes. Missing sources give empty or zero values. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/kernel_file.h"
#include "collect/kernel_roots.h"
#include "collect/metrics.h"

namespace tarvik::collect {

// The part of statfs(2) the mounts reader needs. Free blocks include those reserved for the superuser.
struct FsStats {
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
  uint64_t freeBlocks = 0;
};
// Filesystem statistics of the filesystem mounted at `path`, or empty when the query fails.
using StatFsFn = std::function<std::optional<FsStats>(const std::string& path)>;

// statfs(2) of `path`.
std::optional<FsStats> SystemStatFs(const std::string& path);

// Decodes the kernel's octal escapes in a mounts field (\040 space, \011 tab, \012 line feed, \134
// backslash): a backslash followed by three octal digits of value up to 0377 becomes that byte; any other
// backslash stays as it is.
std::string UnescapeMount(std::string_view text);

// Mounted filesystems of local types (ext2/3/4, btrfs, xfs, f2fs, jfs, reiserfs, zfs, vfat, exfat, ntfs,
// ntfs3, bcachefs) in mount order, one per device: the first mount of a device with a size above 0 wins,
// so bind mounts and further subvolumes are left out. Mounts whose statistics cannot be queried or that
// have size 0 are skipped. Empty when <proc>/self/mounts cannot be read or nothing qualifies. `statFs`
// may be empty, then SystemStatFs is used.
std::vector<MountInfo> ReadMounts(const KernelRoots& roots, const StatFsFn& statFs);

// Byte totals of whole disks since boot.
struct diskCounters {
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
};

// True when the block device `name` stays out of the disk totals: loop, RAM, zram, device-mapper, md
// RAID, optical and floppy devices (their traffic is counted again on the disks below them, or is not
// disk traffic at all), and partitions (<sys>/class/block/<name>/partition exists; the whole disk counts
// them already).
bool SkipBlockDev(const KernelRoots& roots, std::string_view name);
// Sectors read and written by the devices of <proc>/diskstats that SkipBlockDev keeps, in bytes (the
// file's sectors are always 512 bytes, whatever the device's own sector size). Zero when unreadable.
diskCounters ReadDiskCounters(const KernelRoots& roots);
// The same through `diskstats`, a kept <proc>/diskstats.
diskCounters ReadDiskCounters(const KernelRoots& roots, KernelFile& diskstats);

}  // namespace tarvik::collect
