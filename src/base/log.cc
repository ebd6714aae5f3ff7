#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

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

std::string formatLine(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:02d}:{:02d}:{:02d} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += msg;
  if (line.back() != '\n') line += '\n';
  return line;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Log(std::string_view msg) {
  std::string line = formatLine(msg);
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
