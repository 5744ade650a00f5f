// `corvane env`: stages environment variables, secrets above all, in a sandbox from the
// terminal, so their values never pass through an AI client. A value not given on the command
// line is read with echo off; `list` prints names only, never values.

#include <cstdio>
#include <string>

#include "cli/commands.hpp"
#include "cli/config.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "cli/names.hpp"
#include "cli/oneshot.hpp"
#include "cli/prompt.hpp"
#include "cli/staged.hpp"
#include "platform/client.hpp"
#include "text/escape.hpp"
#include "text/quote.hpp"

namespace corvane::cli {
namespace {

int envSet(Args args) {
  std::string sandbox;
  FlagSet flags(command("env set"));
  flags.stringVar(&sandbox, "sandbox", "", "target sandbox id (required)");
  if (!flags.parse(args)) return 2;
  const auto& rest = flags.args();
  if (rest.empty()) {
    die("{} --sandbox <id> NAME [VALUE]\n(omit VALUE to be prompted with hidden input)",
        command("env set"));
    return 1;
  }
  if (sandbox.empty()) {
    die("--sandbox is required");
    return 1;
  }
  const std::string& name = rest[0];
  std::string value;
  if (rest.size() == 1) {
    auto read = readHidden(fmt::format("Value for {}: ", name));
    if (!read) {
      die("read value: {}", read.error());
      return 1;
    }
    value = std::move(*read);
  } else {
    value = rest[1];
  }
  rememberStaged(name, value);
  // Staged from the terminal, and marked so.
  const platform::SecretRequest body{name, std::move(value), "cli"};
  return callProvisioner(
      [sandbox, body](const platform::Client& c) { return c.StageSecret(nullptr, sandbox, body); });
}

int envList(Args args) {
  std::string sandbox;
  FlagSet flags(command("env list"));
  flags.stringVar(&sandbox, "sandbox", "", "target sandbox id (required)");
  if (!flags.parse(args)) return 2;
  if (sandbox.empty()) {
    die("--sandbox is required");
    return 1;
  }
  auto names = listOrDie<std::vector<std::string>>(
      [sandbox](const platform::Client& c) { return c.ListSecretNames(nullptr, sandbox); }, "get");
  if (!names) return 1;
  std::string listing;
  // The names are the platform's: none may act on the terminal.
  for (const auto& n : *names) {
    listing += text::escapeControls(n, text::LineBreaks::escape) + "\n";
  }
  if (names->empty()) listing = "(no env vars staged in this sandbox)\n";
  std::fwrite(listing.data(), 1, listing.size(), stdout);
  return 0;
}

}  // namespace

int cmdEnv(Args args) {
  if (args.empty()) {
    fmt::print(stderr, "{}: need a subcommand (set|list)\n", command("env"));
    return 2;
  }
  if (args[0] == "set") return envSet(args.subspan(1));
  if (args[0] == "list") return envList(args.subspan(1));
  die("{}: unknown subcommand {}", command("env"), text::quote(args[0]));
  return 1;
}

}  // namespace corvane::cli
