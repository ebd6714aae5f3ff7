// The command-line option parser: -name or --name, a value as -name=value or as the next argument, text /
// integer / boolean / duration / repeatable list options, parsing stops at the first non-option. -h and
// -help print the listing. Targets are written only when their option is parsed, so a target's value at
// registration time is its default. Not thread-safe; used once at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"  // Duration

namespace tarvik {

class OptionSet {
 public:
  explicit OptionSet(std::string program);
  ~OptionSet();
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Each call registers an option bound to `*target`, whose current value is the default.
  // Requires: each name is registered once and does not start with '-' or contain '='.
  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Dur(std::string name, Duration* target, std::string usage);
  void List(std::string name, std::vector<std::string>* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (without the program name). On kHelp the listing was written to `err`; on kError the
  // message, then the listing.
  Outcome Parse(const std::vector<std::string>& args, std::string& err);
  // "Usage of <program>:" and, per option in name order, "  -name type" and "    \t<usage> (default x)".
  std::string Usage() const;

 private:
  struct Opt;
  std::string program_;
  std::vector<std::unique_ptr<Opt>> opts_;
};

}  // namespace tarvik
