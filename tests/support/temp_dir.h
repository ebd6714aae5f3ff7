// A private temporary directory for tests, removed with everything in it when the object goes away, and a
// whole-file read to check what a test or the code under test wrote there. Not thread-safe: one test
// thread owns each object.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::testing {

class TempDir {
 public:
  // Makes a new directory under the system's temporary directory; Path() is empty when that fails.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `rel` inside the directory.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes `content` to `rel`, creating parent directories.
  void Write(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

// The whole file at `path`, bytes as they are; empty when it is missing or unreadable.
std::string ReadFileText(const std::string& path);

}  // namespace tarvik::testing
