/*
 * Tests of the command-line flag parser. A FlagSet binds each flag to a caller's variable and
 * assigns its default at registration. parse fills the variables and keeps the arguments after the
 * flags. On failure it writes the message and the usage text to the output sink. Integer parsing
 * is tested alone, as is a splitter that separates flags from positionals without knowing which
 * flags exist.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::cli {
namespace {

using Words = std::vector<std::string>;

// The flag sets the commands build, in miniature: a text, an integer with a non-zero default
// and a boolean, so every kind of usage entry shows up.
struct Fixture {
  std::string sandbox;
  std::int64_t local = 0;
  bool from_env = false;
  std::string output;
  FlagSet set{"zeq test"};

  // The output sink collects everything the set prints, so tests can compare exact usage and error
  // text.
  Fixture() {
    set.stringVar(&sandbox, "sandbox", "", "target sandbox id (required)");
    set.intVar(&local, "local", -1, "local TCP port (default = remote port; 0 = OS-assigned)");
    set.boolVar(&from_env, "from-env", false, "read values from the current shell env");
    set.setOutput([this](std::string_view s) { output += s; });
  }
};

// Entries are sorted by name. Non-boolean flags show their type word, and descriptions go on the
// next line after four spaces and a tab. A default is added only when it is not the zero value,
// which is why -1 appears here.
constexpr std::string_view kUsage =
    "Usage of zeq test:\n"
    "  -from-env\n"
    "    \tread values from the current shell env\n"
    "  -local int\n"
    "    \tlocal TCP port (default = remote port; 0 = OS-assigned) (default -1)\n"
    "  -sandbox string\n"
    "    \ttarget sandbox id (required)\n";

// One and two dashes are equivalent, and three dashes are bad syntax. -h, -help and --help, even
// --h=1, all count as a help request, which prints only the usage and returns FlagError::help.
TEST(FlagSet, FailuresPrintMessageThenUsage) {
  struct Case {
    Words args;
    std::string message;  // empty: a help request, which prints the usage alone
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1", "a"}, "flag provided but not defined: -nope"},
      {{"--sandbox"}, "flag needs an argument: -sandbox"},
      {{"-local", "abc"}, "invalid value \"abc\" for flag -local: parse error"},
      {{"-local=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -local: value out of range"},
      {{"-from-env=x"}, "invalid boolean value \"x\" for -from-env: parse error"},
      {{"-from-env="}, "invalid boolean value \"\" for -from-env: parse error"},
      {{"---sandbox"}, "bad flag syntax: ---sandbox"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"--h=1"}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.set.parse(c.args);
    ASSERT_FALSE(r) << c.args[0];
    // kUsage.data() can be appended because the string_view covers a whole string literal, which
    // ends in NUL.
    std::string want = c.message.empty() ? std::string(kUsage) : c.message + "\n" + kUsage.data();
    EXPECT_EQ(f.output, want) << c.args[0];
    EXPECT_TRUE(r.error().is(c.message.empty() ? FlagError::help : FlagError::invalid));
  }
}

// Values come either after = or as the next argument. A boolean never takes the next argument, so
// "pg" is left over. A later flag overwrites an earlier one, and "T" counts as true. "-5" and
// "-local" are taken as values when the flag before them needs one.
TEST(FlagSet, ParsesValuesAndStops) {
  struct Case {
    Words args;
    std::string sandbox;
    std::int64_t local;
    bool from_env;
    Words rest;
  };
  const Case cases[] = {
      {{}, "", -1, false, {}},
      {{"-sandbox", "sb1", "NAME", "v"}, "sb1", -1, false, {"NAME", "v"}},
      {{"--sandbox=sb1", "--local", "9000"}, "sb1", 9000, false, {}},
      {{"--sandbox="}, "", -1, false, {}},
      {{"-from-env", "pg"}, "", -1, true, {"pg"}},
      {{"-from-env=false", "-from-env=T"}, "", -1, true, {}},
      {{"-from-env=0"}, "", -1, false, {}},
      // Parsing stops at the first non-flag, at a lone "-" and after "--".
      {{"NAME", "-sandbox", "x"}, "", -1, false, {"NAME", "-sandbox", "x"}},
      {{"-", "-local=1"}, "", -1, false, {"-", "-local=1"}},
      {{"--", "-local=1"}, "", -1, false, {"-local=1"}},
      {{"-local", "-5"}, "", -5, false, {}},
      {{"-sandbox", "-local"}, "-local", -1, false, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.set.parse(c.args)) << f.output;
    EXPECT_EQ(f.sandbox, c.sandbox);
    EXPECT_EQ(f.local, c.local);
    EXPECT_EQ(f.from_env, c.from_env);
    EXPECT_EQ(f.set.args(), c.rest);
    EXPECT_EQ(f.output, "");
  }
}

// Registration assigns the defaults, as the checks on s and b show. A multi-line description has
// each line indented, and the default follows the last line. The zero default of n is not shown,
// but true and a non-empty string are.
TEST(FlagSet, DefaultsShownOnlyWhenNotZero) {
  std::string s;
  std::int64_t i;
  bool b;
  FlagSet set("corvane init");
  set.stringVar(&s, "app-url", "https://x", "line one\nline two");
  set.intVar(&i, "n", 0, "count");
  set.boolVar(&b, "v", true, "verbose");
  EXPECT_EQ(s, "https://x");
  EXPECT_TRUE(b);
  EXPECT_EQ(set.usage(),
            "Usage of corvane init:\n"
            "  -app-url string\n"
            "    \tline one\n"
            "    \tline two (default \"https://x\")\n"
            "  -n int\n"
            "    \tcount\n"
            "  -v\n"
            "    \tverbose (default true)\n");
}

// Base prefixes 0x, 0o and 0b, and a bare leading 0 for octal, are accepted. Underscores may stand
// only between digits or right after a base prefix. The range is int64, and anything larger, even
// past the uint64 range, gives "value out of range".
TEST(ParseFlagInt, AcceptsEveryBaseAndRejectsTheRest) {
  struct Case {
    std::string_view text;
    std::int64_t want;  // ignored when err is set
    std::string_view err;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"9000", 9000, ""},
      {"+7", 7, ""},
      {"-1", -1, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x_", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parseFlagInt(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.err) << c.text;
    }
  }
}

// A token longer than "-" that starts with a dash is a flag. Unless it contains '=', the next
// token joins it as a possible value if that token does not start with a dash. So "--" takes "x"
// with it, and a lone "-" stays positional.
TEST(SplitFlagsAndPositionals, SeparatesWithoutKnowingTheFlags) {
  struct Case {
    Words args, flags, positionals;
  };
  const Case cases[] = {
      {{"sb:80", "--local", "9000"}, {"--local", "9000"}, {"sb:80"}},
      {{"--local=9000", "sb:80"}, {"--local=9000"}, {"sb:80"}},
      {{"pg", "--from-env"}, {"--from-env"}, {"pg"}},
      {{"--from-env", "pg"}, {"--from-env", "pg"}, {}},
      {{"-"}, {}, {"-"}},
      {{"--local", ""}, {"--local", ""}, {}},
      {{"", "a"}, {}, {"", "a"}},
      {{"--", "x", "y"}, {"--", "x"}, {"y"}},
      {{"-a", "-b", "c"}, {"-a", "-b", "c"}, {}},
      {{"-a", "-", "c"}, {"-a"}, {"-", "c"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = splitFlagsAndPositionals(c.args);
    EXPECT_EQ(got.flags, c.flags);
    EXPECT_EQ(got.positionals, c.positionals);
  }
}

}  // namespace
}  // namespace corvane::cli
