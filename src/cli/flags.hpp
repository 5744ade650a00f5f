#pragma once
// Named flag sets, one per command. The parsing rules are the ones users of command-line tools
// know: "-name" or "--name", a value after "=" or as the next argument, booleans set by name
// alone or given "=true"/"=false", parsing stops at the first non-flag or after "--".
// A failure is reported on the set's output (standard error unless redirected) followed by the
// set's own usage listing, and returned to the command, which then exits with status 2.
//
//   std::string sandbox;
//   FlagSet flags("zeq env list");
//   flags.stringVar(&sandbox, "sandbox", "", "target sandbox id (required)");
//   if (!flags.parse(args)) return 2;
//   for (const auto& word : flags.args()) ...

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace corvane::cli {

enum class FlagError {
  help = 1,  // -h, -help or --help was asked for and not defined as a flag
  invalid,   // an undefined flag, a missing value or a value that does not parse
};

const boost::system::error_category& flagCategory();
boost::system::error_code make_error_code(FlagError e);

}  // namespace corvane::cli

template <>
struct boost::system::is_error_code_enum<corvane::cli::FlagError> : std::true_type {};

namespace corvane::cli {

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // `name` is shown in the usage header: "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Each definition stores the default in `*p` at once; `p` must outlive the set's parse().
  void stringVar(std::string* p, std::string name, std::string value, std::string usage);
  void intVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage);
  void boolVar(bool* p, std::string name, bool value, std::string usage);

  // Parses `arguments` (the words after the command word). On failure the message and the
  // usage listing have already been written to the output.
  Result<void> parse(std::span<const std::string> arguments);

  // The arguments left after the flags, in order.
  const std::vector<std::string>& args() const { return args_; }

  const std::string& name() const { return name_; }

  // Redirects the messages and the usage listing (tests, or a command that wants them
  // elsewhere). The default writes to standard error.
  void setOutput(Output out) { out_ = std::move(out); }

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;  // the default as the usage listing prints it
    std::variant<std::string*, std::int64_t*, bool*> value;
  };

  void define(Flag flag);
  // One flag from the front of the remaining arguments: true when one was consumed, false
  // when parsing is over, or an error.
  Result<bool> parseOne();
  Error fail(std::string message);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  Output out_;
};

// Parses an integer the way the flag set does: optional sign, then decimal, "0x" hex, "0o" or
// leading "0" octal, "0b" binary, with "_" allowed between digits. Errors are
// FlagError-free texts: "parse error" or "value out of range".
Result<std::int64_t> parseFlagInt(std::string_view text);
// 1, t, T, TRUE, true, True and their false counterparts; anything else is "parse error".
Result<bool> parseFlagBool(std::string_view text);

// Separates flag words from positional words for the commands that accept flags after their
// positional arguments. A word is a flag word when it starts with "-" and is not exactly "-";
// a flag word without "=" also takes the next word when that one is empty or does not start
// with "-" (the splitter cannot know which flags are booleans).
struct SplitArgs {
  std::vector<std::string> flags;
  std::vector<std::string> positionals;
};
SplitArgs splitFlagsAndPositionals(std::span<const std::string> arguments);

}  // namespace corvane::cli
