// Small readers of one-value kernel files (sysfs attributes, /proc/sys entries) shared by every metrics
// reader. None of them fails: an unreadable file, or text that is not the expected number, gives an empty
// optional and the caller treats the value as absent. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvik::collect {

// The file's content with leading and trailing white space removed; empty when the file cannot be read.
std::optional<std::string> ReadTrimmed(const std::string& path);
// The trimmed content as a signed 64-bit decimal ("+5" and leading zeros accepted); empty when the file
// cannot be read or does not hold such a number.
std::optional<int64_t> ReadInt(const std::string& path);
// The content of an attribute read (`raw`, empty when the read failed) as ReadInt gives it.
std::optional<int64_t> ParseIntAttr(const std::optional<std::string>& raw);
// ReadInt, also empty for a negative value.
std::optional<uint64_t> ReadUint(const std::string& path);

}  // namespace tarvik::collect
