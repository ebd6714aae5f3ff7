// The process-wide log: each line goes to standard error as "HH:MM:SS " (local time of day) plus the
// message, with a line feed added when the message lacks one. Line feeds inside a message are written as
// they are. Thread-safe: one write per line. Tests may redirect the lines with SetLogSink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tarvik {

void Log(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line, then ends the process with status 1 at once: no destructors, no atexit handlers.
[[noreturn]] void Fatal(std::string_view line);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces the standard-error writer; the sink receives the whole line with prefix and final line feed.
// An empty function restores standard error.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace tarvik
