/*
 * Exercises the option parser on a small set of options: accepted spellings, where parsing ends,
 * integer forms, error texts and the help listing. Apart from the last test, the cases build an
 * Agent, whose constructor binds the options to its own fields, then run its Parse and read the
 * fields and err. Table rows each get a fresh Agent because parsing writes into the fields and
 * nothing resets them. The last test binds local variables directly, so that it can start from a
 * non-empty list and a text that needs escaping.
 */
#include "base/options.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// The option set of the agent in miniature, with defaults like the real ones.
struct Agent {
  // These initializers run before the constructor body registers the fields, so they are the
  // defaults the listing shows.
  std::string addr = ":9099";
  std::string mihomo = "/etc/mihomo/config.yaml";
  int64_t maxConns = 64;
  int64_t coverPx = 0;
  bool pair = false;
  bool lyrics = true;
  Duration interval = 1s;
  std::vector<std::string> san;
  // Keeps pointers to the fields above. OptionSet cannot be copied, so neither can Agent, and the
  // pointers cannot end up referring to another object's fields.
  OptionSet set{"tarvik-agent"};

  // Registration order differs from name order on purpose of the listing check: "mihomo-config" is
  // added second but listed after "max-conns".
  Agent() {
    set.String("addr", &addr, "listen address");
    set.String("mihomo-config", &mihomo, "Mihomo configuration file");
    set.Int("max-conns", &maxConns, "connection limit");
    set.Int("cover-px", &coverPx, "cover size");
    set.Bool("pair", &pair, "print the pairing code and exit");
    set.Bool("lyrics", &lyrics, "fetch lyrics");
    set.Dur("interval", &interval, "push interval");
    set.List("san", &san, "extra certificate name\n(repeatable)");
  }
  OptionSet::Outcome Parse(std::vector<std::string> args) {
    // Drops the text of an earlier call, so err holds only what this parse wrote.
    err.clear();
    return set.Parse(args, err);
  }
  std::string err;
};

TEST(OptionSet, AcceptedSyntax) {
  Agent a;
  // Mixes one and two dashes, and values after '=' with values in the next argument. "-pair" takes
  // no value, so "-lyrics=F" after it is read as an option.
  ASSERT_EQ(a.Parse({"--addr=a=b", "-max-conns", "0x10", "-pair", "-lyrics=F", "--interval", "1m30s",
                     "-san", "a,b", "-san=c", "-mihomo-config=", "-cover-px=1_024", "rest", "-addr=x"}),
            OptionSet::Outcome::kOk)
      << a.err;
  EXPECT_EQ(a.addr, "a=b");  // split at the first '=', and nothing after "rest" is read
  EXPECT_EQ(a.maxConns, 16);
  EXPECT_TRUE(a.pair);
  EXPECT_FALSE(a.lyrics);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(a.interval, 90s);
  // Each occurrence adds one element and commas do not split: "a,b" stays whole and "c" follows
  // it.
  EXPECT_EQ(a.san, (std::vector<std::string>{"a,b", "c"}));
  // An empty text after '=' counts as the value: it replaces the default, and the next argument is
  // still parsed as an option.
  EXPECT_EQ(a.mihomo, "");
  EXPECT_EQ(a.coverPx, 1024);
}

TEST(OptionSet, WhereParsingStops) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    bool lyrics;
  } cases[] = {
      {{"-lyrics", "false", "-addr=x"}, ":9099", true},  // "false" is not an option: parsing ends there
      {{"-addr", "-pair"}, "-pair", true},               // the next argument is the value, whatever it is
      {{"-addr=1", "-addr=2"}, "2", true},               // last one wins
      {{"--", "-addr=x"}, ":9099", true},
      {{"-", "-addr=x"}, ":9099", true},
      {{"-lyrics=0", "--", "-lyrics"}, ":9099", false},
  };
  for (const auto& c : cases) {
    // Reads two arguments, so every row needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Agent a;
    ASSERT_EQ(a.Parse(c.args), OptionSet::Outcome::kOk) << a.err;
    EXPECT_EQ(a.addr, c.addr);
    EXPECT_EQ(a.lyrics, c.lyrics);
  }
}

// A leading zero selects octal, so "010" is 8 and "0_7" is 7; an underscore may also follow the
// prefix, as in "0x_ff". The INT64_MIN row matters because its magnitude, 9223372036854775808, is
// one more than INT64_MAX and fits only with the minus sign.
TEST(OptionSet, IntegerBases) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"010", 8},       {"0x10", 16}, {"0X1f", 31}, {"0o17", 15}, {"0b101", 5},
      {"-0x10", -16},   {"+7", 7},    {"0", 0},     {"0_7", 7},   {"-9223372036854775808", INT64_MIN},
      {"0x_ff", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Agent a;
    // Passing the number as its own argument also shows that "-0x10" is taken as a value despite
    // its dash.
    ASSERT_EQ(a.Parse({"-max-conns", c.in}), OptionSet::Outcome::kOk) << a.err;
    EXPECT_EQ(a.maxConns, c.want);
  }
}

TEST(OptionSet, ErrorsNameTheProblemAndLeaveTargetsAlone) {
  struct Case {
    std::vector<std::string> args;
    // The first line of the expected error only; the listing is appended in the check below.
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-Addr=x"}, "flag provided but not defined: -Addr"},
      {{"-max-conns", "abc"}, "invalid value \"abc\" for flag -max-conns: parse error"},
      {{"-max-conns=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-conns: value out of range"},
      {{"-max-conns=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-conns: value out of range"},
      {{"-max-conns=08"}, "invalid value \"08\" for flag -max-conns: parse error"},
      {{"-max-conns=0x"}, "invalid value \"0x\" for flag -max-conns: parse error"},
      {{"-max-conns=1__0"}, "invalid value \"1__0\" for flag -max-conns: parse error"},
      {{"-max-conns=_1"}, "invalid value \"_1\" for flag -max-conns: parse error"},
      {{"-max-conns="}, "invalid value \"\" for flag -max-conns: parse error"},
      {{"-interval", "5"}, "invalid value \"5\" for flag -interval: parse error"},
      {{"-pair=yes"}, "invalid boolean value \"yes\" for -pair: parse error"},
      {{"-pair=tRUE"}, "invalid boolean value \"tRUE\" for -pair: parse error"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"---pair"}, "bad flag syntax: ---pair"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  // Among the rows, "08" fails because the leading zero makes it octal, where 8 is no digit;
  // 9223372036854775808 is INT64_MAX + 1; and the duration "5" has no unit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Agent a;
    ASSERT_EQ(a.Parse(c.args), OptionSet::Outcome::kError);
    EXPECT_EQ(a.err, c.message + "\n" + a.set.Usage());
    // These three still hold the defaults, including in the rows where their own option was given
    // a bad value.
    EXPECT_EQ(a.maxConns, 64);
    EXPECT_EQ(a.interval, 1s);
    EXPECT_FALSE(a.pair);
  }
}

TEST(OptionSet, HelpPrintsTheListing) {
  for (std::string h : {"-h", "-help", "--h", "--help", "-help=x", "--h="}) {
    SCOPED_TRACE(h);
    Agent a;
    // "-nope" is undefined, yet the outcome is kHelp: parsing ends at the help option before
    // reaching it. A value attached to the help option, as in "-help=x", changes nothing.
    EXPECT_EQ(a.Parse({"-pair", h, "-nope"}), OptionSet::Outcome::kHelp);
    EXPECT_EQ(a.err, a.set.Usage());
  }
  Agent a;
  // Zero, false and empty-list defaults are left out, so "-cover-px", "-pair" and "-san" show
  // none. The line feed in the usage of "-san" starts a second line with the same indent.
  EXPECT_EQ(a.set.Usage(),
            "Usage of tarvik-agent:\n"
            "  -addr string\n"
            "    \tlisten address (default \":9099\")\n"
            "  -cover-px int\n"
            "    \tcover size\n"
            "  -interval duration\n"
            "    \tpush interval (default 1s)\n"
            "  -lyrics\n"
            "    \tfetch lyrics (default true)\n"
            "  -max-conns int\n"
            "    \tconnection limit (default 64)\n"
            "  -mihomo-config string\n"
            "    \tMihomo configuration file (default \"/etc/mihomo/config.yaml\")\n"
            "  -pair\n"
            "    \tprint the pairing code and exit\n"
            "  -san value\n"
            "    \textra certificate name\n"
            "    \t(repeatable)\n");
}

TEST(OptionSet, ListingShowsDefaultsNotParsedValues) {
  std::vector<std::string> san{"a", "b"};
  // The tab must appear in the listing as the two characters \t, inside quotes.
  std::string name = "tab\there";
  OptionSet set("agent");
  set.List("san", &san, "names");
  set.String("name", &name, "name");
  std::string err;
  ASSERT_EQ(set.Parse({"-san", "c", "-name", "x"}, err), OptionSet::Outcome::kOk);
  // A parsed list value is appended to the default elements instead of replacing them.
  EXPECT_EQ(san, (std::vector<std::string>{"a", "b", "c"}));
  // Called after the parse, yet still shows a,b and the old name: the defaults were captured at
  // registration.
  EXPECT_EQ(set.Usage(),
            "Usage of agent:\n"
            "  -name string\n"
            "    \tname (default \"tab\\there\")\n"
            "  -san value\n"
            "    \tnames (default a,b)\n");
}

}  // namespace
}  // namespace tarvik
