#include "base/options.h"

#include <algorithm>
#include <optional>

#include "base/duration.h"
#include "base/numbers.h"
#include "base/quote.h"

namespace tarvik {
namespace {

enum class Kind { kString, kInt, kBool, kDuration, kList };

// Why a value was refused; the texts are part of the error line.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only separate digits, or follow a base prefix ("0x_ff").
bool underscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return NumberUnderscoresOK(s, s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'));
}

// A command-line integer: optional sign, then decimal digits, or 0x / 0o / 0b with hex, octal or binary
// digits, or a leading 0 for octal; underscores between digits. Returns the value or the reason it failed.
std::pair<int64_t, std::string_view> parseCommandLineInt(std::string_view s0) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, kParseError};
  unsigned base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? s[1] : '\0';
    if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return {0, kParseError};
    if (v > (UINT64_MAX - d) / base) return {0, kRangeError};
    v = v * base + d;
  }
  if (underscores && !underscoresOK(s0)) return {0, kParseError};
  if (neg ? v > kLimit : v >= kLimit) return {0, kRangeError};
  return {neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v), {}};
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

struct OptionSet::Opt {
  std::string name;
  std::string usage;
  Kind kind;
  void* target;
  std::string defaultText;  // as printed in the listing; empty for a zero default
};

OptionSet::OptionSet(std::string program) : program_(std::move(program)) {}
OptionSet::~OptionSet() = default;

void OptionSet::String(std::string name, std::string* target, std::string usage) {
  std::string def = target->empty() ? std::string() : Quote(*target);
  opts_.push_back(std::make_unique<Opt>(Opt{std::move(name), std::move(usage), Kind::kString, target, def}));
}

void OptionSet::Int(std::string name, int64_t* target, std::string usage) {
  std::string def = *target == 0 ? std::string() : std::to_string(*target);
  opts_.push_back(std::make_unique<Opt>(Opt{std::move(name), std::move(usage), Kind::kInt, target, def}));
}

void OptionSet::Bool(std::string name, bool* target, std::string usage) {
  std::string def = *target ? "true" : "";
  opts_.push_back(std::make_unique<Opt>(Opt{std::move(name), std::move(usage), Kind::kBool, target, def}));
}

void OptionSet::Dur(std::string name, Duration* target, std::string usage) {
  std::string def = target->count() == 0 ? std::string() : FormatDuration(*target);
  opts_.push_back(std::make_unique<Opt>(Opt{std::move(name), std::move(usage), Kind::kDuration, target, def}));
}

void OptionSet::List(std::string name, std::vector<std::string>* target, std::string usage) {
  std::string def = joinList(*target);
  opts_.push_back(std::make_unique<Opt>(Opt{std::move(name), std::move(usage), Kind::kList, target, def}));
}

OptionSet::Outcome OptionSet::Parse(const std::vector<std::string>& args, std::string& err) {
  auto fail = [&](std::string msg) {
    err = std::move(msg) + "\n" + Usage();
    return Outcome::kError;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option, or a lone "-"
    size_t minuses = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = std::string_view(arg).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    i++;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    auto it = std::find_if(opts_.begin(), opts_.end(), [&](const auto& o) { return o->name == name; });
    if (it == opts_.end()) {
      if (name == "h" || name == "help") {
        err = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Opt& opt = **it;
    if (opt.kind == Kind::kBool) {
      // A boolean never takes the next argument: "-lyrics false" ends the options at "false".
      std::optional<bool> b = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!b) return fail("invalid boolean value " + Quote(value) + " for -" + opt.name + ": parse error");
      *static_cast<bool*>(opt.target) = *b;
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + opt.name);
      value = args[i++];  // taken whatever it looks like, "-pair" included
    }
    auto invalid = [&](std::string_view why) {
      return fail("invalid value " + Quote(value) + " for flag -" + opt.name + ": " + std::string(why));
    };
    switch (opt.kind) {
      case Kind::kString:
        *static_cast<std::string*>(opt.target) = value;
        break;
      case Kind::kInt: {
        auto [v, why] = parseCommandLineInt(value);
        if (!why.empty()) return invalid(why);
        *static_cast<int64_t*>(opt.target) = v;
        break;
      }
      case Kind::kDuration: {
        auto d = ParseDuration(value);
        if (!d) return invalid(kParseError);
        *static_cast<Duration*>(opt.target) = *d;
        break;
      }
      case Kind::kList:
        static_cast<std::vector<std::string>*>(opt.target)->push_back(value);
        break;
      case Kind::kBool:
        break;
    }
  }
  return Outcome::kOk;
}

std::string OptionSet::Usage() const {
  std::vector<const Opt*> sorted;
  for (const auto& o : opts_) sorted.push_back(o.get());
  std::sort(sorted.begin(), sorted.end(), [](const Opt* a, const Opt* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Opt* o : sorted) {
    out += "  -" + o->name;
    switch (o->kind) {
      case Kind::kString: out += " string"; break;
      case Kind::kInt: out += " int"; break;
      case Kind::kDuration: out += " duration"; break;
      case Kind::kList: out += " value"; break;
      case Kind::kBool: break;
    }
    out += "\n    \t";
    for (char c : o->usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!o->defaultText.empty()) out += " (default " + o->defaultText + ")";
    out += '\n';
  }
  return out;
}

}  // namespace tarvik
