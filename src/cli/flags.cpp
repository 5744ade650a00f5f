/*
 * Parses command-line words into variables the caller owns. The `stringVar`, `intVar` and
 * `boolVar` methods store each default at once and record a `Flag` whose variant points at the
 * variable. `parse` copies the words and calls `parseOne` until it reports the end, each call
 * taking one flag word (and perhaps its value) off the front of `args_`, so what remains are the
 * positionals. Every failure goes through `fail`, which writes the message and the usage listing
 * to `out_` before returning. `parseFlagInt` splits off the sign and leaves bases, underscores and
 * overflow to `parseMagnitude`.
 */
#include "cli/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "text/quote.hpp"

namespace corvane::cli {

namespace {

class FlagCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.flags"; }
  std::string message(int ev) const override {
    switch (static_cast<FlagError>(ev)) {
      case FlagError::help:
        return "flag: help requested";
      case FlagError::invalid:
        return "invalid flags";
    }
    // Reached for any int that is neither enumerator.
    return "unknown flag error";
  }
};

// The two reasons a value is refused; the texts are the ones shown after "for flag -x: ".
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Setting bit 0x20 lowercases ASCII letters and leaves digits unchanged; '_' becomes 0x7F, which
// never falls in 'a'..'z'.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (or follow a base prefix): "1_000" and "0x_ff" are
// fine, "_1", "1__0" and "1_" are not.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  // The sign is dropped so "-1_0" is judged like "1_0".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Example: "0x_ff" has its prefix set `saw` to '0', so the '_' is accepted and "ff" count as
    // digits. In "1__0" the second '_' finds `saw == '_'` and fails.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore such as "1_" ends with `saw == '_'` and is refused.
  return saw != '_';
}

// The magnitude of an unsigned integer with a base prefix; false with `range` set on overflow.
bool parseMagnitude(std::string_view s, std::uint64_t& out, bool& range) {
  range = false;
  if (s.empty()) return false;
  const std::string_view whole = s;
  unsigned base = 10;
  // A leading '0' with no b/o/x after it means octal. "017" is 15, "0" leaves nothing and yields
  // 0, and "08" fails since 8 is not below base 8.
  if (s[0] == '0') {
    // The size of at least 3 requires a digit after the prefix. "0x" alone falls to octal and then
    // fails on 'x'.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // n*base+d fits exactly when n <= (max-d)/base. The first overflow returns at once, so a later
    // bad character still reports a range error.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      range = true;
      return false;
    }
    n = n * base + d;
  }
  // Checked on the whole text, prefix included, because `underscoresOk` allows '_' right after
  // "0x".
  if (underscores && !underscoresOk(whole)) return false;
  out = n;
  return true;
}

}  // namespace

const boost::system::error_category& flagCategory() {
  // A single function-local instance, so every error_code made here refers to the same category
  // object.
  static const FlagCategory category;
  return category;
}

boost::system::error_code make_error_code(FlagError e) {
  return {static_cast<int>(e), flagCategory()};
}

Result<std::int64_t> parseFlagInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  bool range = false;
  if (!parseMagnitude(s, magnitude, range)) {
    return Error(std::string(range ? kRangeError : kParseError));
  }
  // 2^63 is allowed only as a negative magnitude. "-9223372036854775808" yields the minimum, and
  // "9223372036854775808" is out of range.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > limit) return Error(std::string(kRangeError));
    // The equal case is not negated, because casting 2^63 to int64 first would overflow.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= limit) return Error(std::string(kRangeError));
  return static_cast<std::int64_t>(magnitude);
}

Result<bool> parseFlagBool(std::string_view s) {
  // Only these exact spellings count; "tRuE" is a parse error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Error(std::string(kParseError));
}

FlagSet::FlagSet(std::string name)
    : name_(std::move(name)),
      out_([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }) {}

void FlagSet::define(Flag flag) {
  auto same = [&](const Flag& f) { return f.name == flag.name; };
  if (std::find_if(flags_.begin(), flags_.end(), same) != flags_.end()) {
    // Two definitions of one flag are a programming fault in the command, never user input.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag.name.c_str());
    std::abort();
  }
  flags_.push_back(std::move(flag));
}

void FlagSet::stringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = value;
  // An empty string, a zero int or a false bool leaves `default_text` empty, so usage prints no
  // "(default …)".
  std::string shown = value.empty() ? std::string() : text::quote(value);
  define({std::move(name), std::move(usage), std::move(shown), p});
}

void FlagSet::intVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  *p = value;
  define({std::move(name), std::move(usage), value == 0 ? "" : std::to_string(value), p});
}

void FlagSet::boolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  define({std::move(name), std::move(usage), value ? "true" : "", p});
}

std::string FlagSet::usage() const {
  std::string text = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Pointers are sorted so `flags_` keeps its definition order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    text += "  -" + f->name;
    // Bool flags get no type word, since they take no separate value.
    if (std::holds_alternative<std::string*>(f->value)) text += " string";
    if (std::holds_alternative<std::int64_t*>(f->value)) text += " int";
    text += "\n    \t";
    // Continuation lines of a long help text line up under its first line.
    for (char c : f->usage) {
      text += c;
      if (c == '\n') text += "    \t";
    }
    if (!f->default_text.empty()) text += " (default " + f->default_text + ")";
    text += '\n';
  }
  return text;
}

Error FlagSet::fail(std::string message) {
  out_(message + "\n");
  out_(usage());
  return Error(make_error_code(FlagError::invalid), std::move(message));
}

Result<void> FlagSet::parse(std::span<const std::string> arguments) {
  // The words are copied; `args()` later returns whatever `parseOne` left behind.
  args_.assign(arguments.begin(), arguments.end());
  for (;;) {
    auto more = parseOne();
    if (!more) return more.error();
    if (!*more) return {};
  }
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, not a reference, because the front element is erased further down.
  const std::string s = args_.front();
  // A lone "-" or any non-flag word stops parsing and stays in `args_`.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is itself consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Words such as "---x" or "-=x" fail before the erase, so they remain in `args_`.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + s);
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // The split is at the first '='. "-a=b=c" gives value "b=c", and "-a=" gives an empty value that
  // still counts as given.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  if (it == flags_.end()) {
    // Help is answered only when the command has not defined a flag of that name.
    if (name == "help" || name == "h") {
      out_(usage());
      return Error(make_error_code(FlagError::help), "flag: help requested");
    }
    return fail("flag provided but not defined: -" + name);
  }

  // A bool never takes the next word. With "-v false", v becomes true and "false" stops parsing as
  // a positional.
  if (auto* b = std::get_if<bool*>(&it->value)) {
    if (!has_value) {
      **b = true;
      return true;
    }
    auto v = parseFlagBool(value);
    if (!v) {
      return fail(fmt::format("invalid boolean value {} for -{}: {}", text::quote(value), name,
                              v.error().message()));
    }
    **b = *v;
    return true;
  }

  // The next word is taken even if it starts with '-', so "-name -x" sets name to "-x".
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) return fail("flag needs an argument: -" + name);

  if (auto* str = std::get_if<std::string*>(&it->value)) {
    **str = value;
    return true;
  }
  // After the bool and string cases, the variant can only hold `int64_t*`.
  auto v = parseFlagInt(value);
  if (!v) {
    return fail(fmt::format("invalid value {} for flag -{}: {}", text::quote(value), name,
                            v.error().message()));
  }
  *std::get<std::int64_t*>(it->value) = *v;
  return true;
}

SplitArgs splitFlagsAndPositionals(std::span<const std::string> arguments) {
  SplitArgs out;
  // A lone "-" counts as positional.
  auto is_flag = [](const std::string& a) { return !a.empty() && a[0] == '-' && a != "-"; };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (!is_flag(a)) {
      out.positionals.push_back(a);
      continue;
    }
    out.flags.push_back(a);
    // Example: ["sb:80","--local","9000"] gives flags ["--local","9000"] and positionals
    // ["sb:80"].
    if (a.find('=') == std::string::npos && i + 1 < arguments.size() &&
        (arguments[i + 1].empty() || arguments[i + 1][0] != '-')) {
      out.flags.push_back(arguments[++i]);
    }
  }
  return out;
}

}  // namespace corvane::cli
