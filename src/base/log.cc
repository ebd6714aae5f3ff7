#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace tarvik {
namespace {

std::mutex& logMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::function<void(std::string_view)>& sink() {
  static auto* s = new std::function<void(std::string_view)>();
  return *s;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[v >> shift & 15];
}

// Whether `msg` needs no escaping: ASCII without controls, the common case, copied as it is.
bool plainASCII(std::string_view msg) {
  for (unsigned char c : msg) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Appends `msg` with every character that could end or fake a line escaped (see Log in log.h). Terminals
// and log viewers break lines at LF, CR, VT, FF, NEL (U+0085) and U+2028/U+2029, and act on other
// controls (ESC sequences), so all of those go; the rest of Unicode stays readable as it is.
void appendEscaped(std::string& out, std::string_view msg) {
  if (plainASCII(msg)) {
    out += msg;
    return;
  }
  for (size_t i = 0; i < msg.size();) {
    size_t start = i;
    bool valid = true;
    char32_t c = DecodeRune(msg, i, &valid);
    if (!valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(msg[start]), 2);
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if ((c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out.append(msg.substr(start, i - start));
    }
  }
}

std::string formatLine(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:02d}:{:02d}:{:02d} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  line.reserve(line.size() + msg.size() + 1);
  appendEscaped(line, msg);
  line += '\n';
  return line;
}

// A failed write drops the rest of the line: with nobody reading standard error (EPIPE, once SIGPIPE is
// ignored) or a broken terminal (EIO) there is no better place for it, and the agent must go on serving.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Log(std::string_view msg) { WriteLogLine(formatLine(msg)); }

void WriteLogLine(std::string_view line) {
  std::lock_guard lk(logMu());
  if (sink()) {
    sink()(line);
  } else {
    writeAll(2, line);
  }
}

void Fatal(std::string_view msg) {
  Log(msg);
  _exit(1);
}

void SetLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lk(logMu());
  sink() = std::move(s);
}

}  // namespace tarvik
