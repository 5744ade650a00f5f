// The program entry: picks the command by the first argument and exits with its status.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "log/log.hpp"
#include "text/quote.hpp"

namespace corvane::cli {
namespace {

// Spelled with the installed name (kInstalledName) written out: formatting it in would leave
// the columns below out of line with what the user sees.
constexpr std::string_view kUsage = R"(corvane — laptop-side daemon + CLI for corvane.dev

Usage:
  corvane init --app-url URL --token TOK [--name NAME]
  corvane cluster                          (interactive picker)
  corvane cluster current
  corvane cluster use <name>
  corvane cluster ls
  corvane stdio                            (MCP server bound to stdin/stdout)
  corvane forward <sandbox>:<port> [--local PORT]
  corvane env set --sandbox <id> NAME [VALUE]    (omit VALUE for hidden prompt)
  corvane env list --sandbox <id>
  corvane service list                            (catalog of cluster services)
  corvane service bind <service>                  (cluster-default: stored locally, applied to every new sandbox)
  corvane service bind <service> --from-env       (cluster-default, scripted)
  corvane service bind --sandbox <id> <service>  (one-shot override for one sandbox)
  corvane service binds                           (list cluster defaults stored on this laptop)
  corvane service unbind <service>                (drop a cluster default)
  corvane status
  corvane version                          (version, commit and OpenSSL, for bug reports)
  corvane mcp config [CLIENT] [--write]    (an AI client's MCP entry for this program)
  corvane help
  corvane sandbox ls [--json]              (the cluster's sandboxes)
  corvane sandbox create [ID] [--ttl DURATION]
  corvane sandbox rm <id>... | --all [--yes]
  corvane exec <sandbox> [--dir DIR] [--session ID] [--timeout SECONDS] -- <command> [args...]
  corvane cp [-r] SRC DST                  (one side <sandbox>:<path>)
  corvane forward <sandbox>:<port>[:<local port>] <sandbox>:<port>[:<local port>]...
  corvane stdio --allow-dir DIR [--allow-dir DIR]...   (also the file tools, inside DIR)
  corvane mcp config CLIENT [--write] --allow-dir DIR [--allow-dir DIR]...
  corvane log [-n N] [-f] [--since DURATION] [--tool NAME] [--sandbox ID] [--json]
                                           (the AI client's tool calls, newest last)

Configuration lives in ~/.corvane/corvane.json. Run "corvane init" once
on a new machine using the token from the dashboard, then "corvane
cluster" to pick a target, then point Claude Desktop / Cursor / Roo
at "corvane stdio" for the MCP integration. Use "corvane forward" to
expose a port running inside a sandbox on a local port so you can
hit it from your browser.
)";

// One subcommand: `word` is compared exactly with the first argument, and `entry` gets the
// arguments after it and returns the exit status.
struct Command {
  std::string_view word;
  int (*entry)(Args);
};

// Searched in order and the first match wins. "version" and "--version" reach the same entry. The
// help words are not here because dispatch answers them before the search.
constexpr Command kCommands[] = {
    {"env", cmdEnv},           {"init", cmdInit},
    {"stdio", cmdStdio},       {"deploy", cmdDeploy},
    {"status", cmdStatus},     {"cluster", cmdCluster},
    {"forward", cmdForward},   {"service", cmdService},
    {"mcp", cmdMcp},           {"version", cmdVersion},
    {"--version", cmdVersion}, {"sandbox", cmdSandbox},
    {"exec", cmdExec},         {"cp", cmdCp},
    {"log", cmdLog},
};

// Writes the bytes as they are, without formatting or an added newline, so usage text passes
// through unchanged.
void write(std::FILE* to, std::string_view s) { std::fwrite(s.data(), 1, s.size(), to); }

// Picks the command from the first argument and returns the process's exit status. With no
// argument the usage goes to stderr with status 2. The help words send it to stdout with status 0.
// An unknown word gets a signed message, then the usage, then status 2.
int dispatch(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    write(stderr, kUsage);
    return 2;
  }
  const std::string& word = argv[1];
  if (word == "-h" || word == "help" || word == "--help") {
    write(stdout, kUsage);
    return 0;
  }
  for (const auto& c : kCommands) {
    // subspan(2) drops the program name and the command word: for `corvane log -n 5`, cmdLog
    // receives {"-n", "5"}.
    if (c.word == word) return c.entry(Args(argv).subspan(2));
  }
  // Written directly rather than through die: the usage text follows after an empty line.
  write(stderr, fmt::format("{}unknown subcommand {}\n\n", log::kPrefix, text::quote(word)));
  // The usage follows the message so the user sees the valid subcommands.
  write(stderr, kUsage);
  return 2;
}

}  // namespace
}  // namespace corvane::cli

// resetOutput runs before anything is written. The arguments are copied into strings, program name
// included, because dispatch reads the command word at index 1.
int main(int argc, char** argv) {
  corvane::log::resetOutput();
  std::vector<std::string> args(argv, argv + argc);
  // The status dispatch returns becomes the process's exit status.
  std::exit(corvane::cli::dispatch(args));
}
