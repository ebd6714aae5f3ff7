// Test helpers for the kernel readers: the location of the committed fixture trees, and temporary trees
// for odd states (a missing attribute, a second battery, counters that went backwards). Header-only, for
// the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "collect/kernel_roots.h"
#include "tests/support/temp_dir.h"

namespace tarvik::collect::fixture {

// <source>/src/collect/testdata/<name>; the tests get the source tree in TARVIK_SOURCE_DIR.
inline std::string FixtureDir(std::string_view name) {
  const char* src = std::getenv("TARVIK_SOURCE_DIR");
  std::string base = src != nullptr ? src : ".";
  return base + "/src/collect/testdata/" + std::string(name);
}

inline KernelRoots RootsAt(const std::string& dir) { return {dir + "/proc", dir + "/sys", dir + "/etc"}; }

inline KernelRoots FixtureRoots(std::string_view name) { return RootsAt(FixtureDir(name)); }

// A temporary directory (testing::TempDir) with the helpers that build kernel trees in it.
class TempTree {
 public:
  TempTree() : root_(dir_.Path()) {
    if (root_.empty()) ADD_FAILURE() << "mkdtemp failed";
  }

  const std::string& Root() const { return root_; }
  KernelRoots Roots() const { return RootsAt(root_); }
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes `content` to `rel`, creating the directories above it.
  void Write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // Makes `rel` a symbolic link to `target` (kept as written, relative or not).
  void Link(std::string_view rel, std::string_view target) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }
  void Remove(std::string_view rel) const { std::filesystem::remove_all(Path(rel)); }
  // Copies the fixture tree `name` in; symbolic links stay links.
  void CopyFixture(std::string_view name) const {
    std::filesystem::copy(FixtureDir(name), root_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

 private:
  testing::TempDir dir_;  // made first, removed last
  const std::string root_;
};

}  // namespace tarvik::collect::fixture
