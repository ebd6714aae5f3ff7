// Sets an environment variable for one test and puts the old value (or its absence) back when it goes
// away. Not thread-safe: the environment is the process's, so tests that use it must not run threads
// that read it meanwhile.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvik::testing {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  void Set(const char* v) const { v ? setenv(name_, v, 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tarvik::testing
