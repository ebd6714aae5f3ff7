#include "collect/read.h"

#include "base/file_io.h"
#include "base/numbers.h"
#include "base/unicode.h"

namespace tarvik::collect {

std::optional<std::string> ReadTrimmed(const std::string& path) {
  // A single short read: sysfs attributes are generated whole on the first read, and some hwmon drivers
  // fail a second one.
  auto raw = ReadAttr(path);
  if (!raw) return std::nullopt;
  return std::string(TrimSpace(*raw));
}

std::optional<int64_t> ReadInt(const std::string& path) { return ParseIntAttr(ReadAttr(path)); }

std::optional<int64_t> ParseIntAttr(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return ParseInt(TrimSpace(*raw));
}

std::optional<uint64_t> ReadUint(const std::string& path) {
  auto v = ReadInt(path);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

}  // namespace tarvik::collect
