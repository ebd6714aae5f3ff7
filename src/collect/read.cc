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

std::optional<int64_t> readInt(const std::string& path) { return parseInt(ReadAttr(path)); }

std::optional<int64_t> parseInt(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return ParseInt(TrimSpace(*raw));
}

std::optional<uint64_t> readUint(const std::string& path) {
  auto v = readInt(path);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

}  // namespace tarvik::collect
