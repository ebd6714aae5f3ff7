// Files: capped whole-file reads for /proc and /sys, one-shot attribute reads, private directories and
// files (0700 / 0600, mode enforced), and atomic writes (temporary file in the same directory, then rename).
// Errors carry the operating system's text ("open <path>: No such file or directory") and kind kNotExist
// for absent files. Thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvik {

// What ReadFile does with a file longer than its cap.
enum class OverCap {
  kCut,   // keep the first `cap` bytes: for pseudo-files, where a partial reading beats none
  kFail,  // error "read <path>: file too large (over <cap> bytes)": for files whose text must be whole
};

class FileSys;  // base/file_sys.h

// Reads the whole file, at most `cap` bytes (pseudo-files report size 0 or 4096, so their size is never
// trusted); a longer file is cut or refused as `over` says. A path holding a NUL byte is an error.
Result<std::string> ReadFile(const std::string& path, size_t cap = 16 << 20, OverCap over = OverCap::kCut);
// One short read of a sysfs attribute; EAGAIN, ENODEV, EINVAL and EOPNOTSUPP count as absent (nullopt),
// as does any other failure.
std::optional<std::string> ReadAttr(const std::string& path);
// Reads a symbolic link's target.
std::optional<std::string> ReadLink(const std::string& path);

// Creates `dir` and its missing parents with mode 0700 (existing directories keep their mode).
Result<void> MakePrivateDirs(const std::string& dir);
// Opens for writing, creating with 0600 and truncating; an existing file keeps its mode. Writes all bytes.
Result<void> WriteSecret(const std::string& path, std::string_view data);
// Writes `data` to a temporary ".tmp-*" file (0600, exclusive) in the target's directory, fsyncs it and
// renames it over `path`; the temporary file is removed on failure. `mode` is applied to the new file.
// A process killed midway leaves the temporary file behind: see RemoveAtomicTemps.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// Whether `name` (a file name without directory) has the form of WriteFileAtomic's temporary files:
// ".tmp-" and 16 lower-case hexadecimal digits.
bool IsAtomicTempName(std::string_view name);
// Removes the temporary files that interrupted WriteFileAtomic calls left directly in `dir`: regular files
// (not followed through links) whose names pass IsAtomicTempName. Nothing else is touched, subdirectories
// included. Removal failures are skipped. Errors: `dir` cannot be listed.
// Requires: no WriteFileAtomic into `dir` runs at the same time; one that does fails (its rename finds no
// file) and leaves its target as it was.
Result<void> RemoveAtomicTemps(const std::string& dir);
// Creates `path` exclusively with 0600 and writes `data`; on a failed write or close the file is removed.
// An existing file gives kind kExist.
Result<void> CreateExclusive(const std::string& path, std::string_view data);
// The three writers above with their system calls made through `fs` (tests hand in one that fails).
Result<void> WriteSecret(FileSys& fs, const std::string& path, std::string_view data);
Result<void> WriteFileAtomic(FileSys& fs, const std::string& path, std::string_view data, unsigned mode = 0600);
Result<void> CreateExclusive(FileSys& fs, const std::string& path, std::string_view data);

struct DirEntry {
  std::string name;
  bool isDir = false;  // follows symbolic links
};
// Lists a directory sorted by name in ascending byte order ("." and ".." left out).
Result<std::vector<DirEntry>> ListDir(const std::string& dir);
// Expands a glob pattern ('*', '?', '[...]' per component, no '**'), level by level, each level sorted in
// ascending byte order; '*' matches a leading dot. Unreadable directories are skipped.
std::vector<std::string> Glob(const std::string& pattern);
bool Exists(const std::string& path);  // lstat succeeds

// Keeps the `keep` most recently modified entries of a cache directory and deletes the rest (files and
// empty subdirectories alike; deletion errors ignored). Does nothing when the directory cannot be listed,
// holds at most `keep` entries, or fewer than `keep` of its entries could be examined.
void PruneDir(const std::string& dir, size_t keep);

// Joins with '/', ignoring empty elements, then cleans the result (Go's path.Clean rules).
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view p);

}  // namespace tarvik
