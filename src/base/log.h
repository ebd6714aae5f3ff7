// The process-wide log: each line goes to standard error as "HH:MM:SS " (local time of day) plus the
// message and one line feed. Every log record is exactly one line, whatever text reached the message:
// control characters and the characters that end lines are escaped (see Log), so text from outside
// (request bodies, controller replies, bus peers) can never forge a line. A failed write (a reader that
// went away, EPIPE or EIO) drops the line. Thread-safe: one write per line. Tests may redirect the lines
// with SetLogSink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tarvik {

// Writes "HH:MM:SS " + `line` + line feed. A single line feed at the end of `line` is taken as its end.
// Everything else is escaped the way the quoted form (Quote in base/quote.h) escapes it:
//   - \a \b \t \n \v \f \r for those controls; other C0 controls and DEL as \x00 … \x1f, \x7f;
//   - C1 controls (U+0080–U+009F) and the separators U+2028, U+2029 as \u0085, \u2028, \u2029;
//   - each byte that is not part of valid UTF-8 as \xff.
// Other text, backslashes and quotes included, is written as it is.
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

// Writes a line that is already formatted as Log formats it ("HH:MM:SS ", the escaped message, the line
// feed) where Log writes: how a feature module's own copy of the log reaches the process's (see
// base/module.h).
void WriteLogLine(std::string_view line);

// Replaces the standard-error writer; the sink receives the whole line with prefix and final line feed.
// An empty function restores standard error.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace tarvik
