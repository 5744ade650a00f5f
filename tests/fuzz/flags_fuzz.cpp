// Fuzz target: any command line through the flag splitter and a flag set like the commands'
// (a string, an integer and two booleans). The input is the words, separated by NUL bytes.
// Properties: nothing crashes or leaks; the splitter keeps every word, in order, and no
// positional looks like a flag; a refused line is reported with the usage listing; what
// parses leaves a tail of the words, and the flags written back as "-name=value" words
// followed by "--" and that tail parse to the same values and the same tail; an integer or a
// boolean that parses reads back from its decimal or "true"/"false" form.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "fuzz.hpp"

namespace {

namespace cli = corvane::cli;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Values {
  std::string sandbox;
  std::int64_t timeout = 0;
  bool json = false;
  bool verbose = false;
  std::vector<std::string> args;
  bool operator==(const Values&) const = default;
};

// Parses `words` with the set; the values, or none after a refusal.
std::optional<Values> parse(const std::vector<std::string>& words) {
  Values v;
  cli::FlagSet set("zeq fuzz");
  set.stringVar(&v.sandbox, "sandbox", "dflt", "target sandbox id");
  set.intVar(&v.timeout, "timeout", 30, "seconds to wait");
  set.boolVar(&v.json, "json", false, "print JSON");
  set.boolVar(&v.verbose, "v", true, "say more");
  std::string printed;
  set.setOutput([&](std::string_view s) { printed += s; });
  auto r = set.parse(words);
  if (!r) {
    check(r.error().is(cli::FlagError::help) || r.error().is(cli::FlagError::invalid));
    check(printed.find("Usage of zeq fuzz:") != std::string::npos);
    return std::nullopt;
  }
  check(printed.empty());
  v.args = set.args();
  return v;
}

bool subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t i = 0;
  for (const auto& w : whole) {
    if (i < part.size() && part[i] == w) ++i;
  }
  return i == part.size();
}

}  // namespace

int corvane::fuzz::fuzzOneFlags(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t from = 0; from <= input.size() && words.size() < 64;) {
    std::size_t nul = std::min(input.find('\0', from), input.size());
    words.emplace_back(input.substr(from, nul - from));
    from = nul + 1;
  }

  auto split = cli::splitFlagsAndPositionals(words);
  check(split.flags.size() + split.positionals.size() == words.size());
  check(subsequence(split.flags, words) && subsequence(split.positionals, words));
  for (const auto& p : split.positionals) check(p.empty() || p[0] != '-' || p == "-");

  for (const auto& w : words) {
    if (auto n = cli::parseFlagInt(w)) {
      auto back = cli::parseFlagInt(std::to_string(*n));
      check(back && *back == *n);
    }
    if (auto b = cli::parseFlagBool(w)) {
      auto back = cli::parseFlagBool(*b ? "true" : "false");
      check(back && *back == *b);
    }
  }

  auto first = parse(words);
  if (!first) return 0;
  check(first->args.size() <= words.size());
  check(std::equal(first->args.begin(), first->args.end(),
                   words.end() - static_cast<std::ptrdiff_t>(first->args.size())));
  std::vector<std::string> again = {
      "-sandbox=" + first->sandbox,
      "--timeout=" + std::to_string(first->timeout),
      std::string("-json=") + (first->json ? "true" : "false"),
      std::string("--v=") + (first->verbose ? "true" : "false"),
      "--",
  };
  again.insert(again.end(), first->args.begin(), first->args.end());
  auto second = parse(again);
  check(second.has_value() && *second == *first);
  return 0;
}
