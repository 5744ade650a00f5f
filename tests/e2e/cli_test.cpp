// The program entry and `status`, through the real binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "e2e/run.hpp"

namespace corvane::e2e {
namespace {

// The exact usage text. It goes to stdout, exit code 0, when help is asked for. It goes to stderr,
// exit code 2, when no word or an unknown word is given; an unknown word is first reported on an
// error line followed by a blank line.
const std::string kUsage =
    "corvane — laptop-side daemon + CLI for corvane.dev\n"
    "\n"
    "Usage:\n"
    "  corvane init --app-url URL --token TOK [--name NAME]\n"
    "  corvane cluster                          (interactive picker)\n"
    "  corvane cluster current\n"
    "  corvane cluster use <name>\n"
    "  corvane cluster ls\n"
    "  corvane stdio                            (MCP server bound to stdin/stdout)\n"
    "  corvane forward <sandbox>:<port> [--local PORT]\n"
    "  corvane env set --sandbox <id> NAME [VALUE]    (omit VALUE for hidden prompt)\n"
    "  corvane env list --sandbox <id>\n"
    "  corvane service list                            (catalog of cluster services)\n"
    "  corvane service bind <service>                  (cluster-default: stored locally, applied "
    "to every new sandbox)\n"
    "  corvane service bind <service> --from-env       (cluster-default, scripted)\n"
    "  corvane service bind --sandbox <id> <service>  (one-shot override for one sandbox)\n"
    "  corvane service binds                           (list cluster defaults stored on this "
    "laptop)\n"
    "  corvane service unbind <service>                (drop a cluster default)\n"
    "  corvane status\n"
    "  corvane version                          (version, commit and OpenSSL, for bug reports)\n"
    "  corvane mcp config [CLIENT] [--write]    (an AI client's MCP entry for this program)\n"
    "  corvane help\n"
    "  corvane sandbox ls [--json]              (the cluster's sandboxes)\n"
    "  corvane sandbox create [ID] [--ttl DURATION]\n"
    "  corvane sandbox rm <id>... | --all [--yes]\n"
    "  corvane exec <sandbox> [--dir DIR] [--session ID] [--timeout SECONDS] -- <command> [args...]\n"
    "  corvane cp [-r] SRC DST                  (one side <sandbox>:<path>)\n"
    "  corvane forward <sandbox>:<port>[:<local port>] <sandbox>:<port>[:<local port>]...\n"
    "  corvane stdio --allow-dir DIR [--allow-dir DIR]...   (also the file tools, inside DIR)\n"
    "  corvane mcp config CLIENT [--write] --allow-dir DIR [--allow-dir DIR]...\n"
    "  corvane log [-n N] [-f] [--since DURATION] [--tool NAME] [--sandbox ID] [--json]\n"
    "                                           (the AI client's tool calls, newest last)\n"
    "\n"
    "Configuration lives in ~/.corvane/corvane.json. Run \"corvane init\" once\n"
    "on a new machine using the token from the dashboard, then \"corvane\n"
    "cluster\" to pick a target, then point Claude Desktop / Cursor / Roo\n"
    "at \"corvane stdio\" for the MCP integration. Use \"corvane forward\" to\n"
    "expose a port running inside a sandbox on a local port so you can\n"
    "hit it from your browser.\n";

TEST(Dispatch, UsageAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  // Worked case: for an argument holding a double quote and a line feed, the reported word escapes
  // both as \" and \n. The error therefore stays on one line.
  const Case cases[] = {
      {{}, "", kUsage, 2},
      {{"help"}, kUsage, "", 0},
      {{"-h"}, kUsage, "", 0},
      {{"--help"}, kUsage, "", 0},
      // Only the first word chooses; what follows help is not looked at.
      {{"help", "status"}, kUsage, "", 0},
      // Command words are matched whole and case-sensitively.
      {{"HELP"}, "", "zeq: unknown subcommand \"HELP\"\n\n" + kUsage, 2},
      {{"frobnicate"}, "", "zeq: unknown subcommand \"frobnicate\"\n\n" + kUsage, 2},
      {{"statu"}, "", "zeq: unknown subcommand \"statu\"\n\n" + kUsage, 2},
      {{""}, "", "zeq: unknown subcommand \"\"\n\n" + kUsage, 2},
      {{"-help"}, "", "zeq: unknown subcommand \"-help\"\n\n" + kUsage, 2},
      {{"a\"b\n"}, "", "zeq: unknown subcommand \"a\\\"b\\n\"\n\n" + kUsage, 2},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Names each failure by its first argument, or "(none)" when there are no arguments.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(r.code, c.code) << name;
  }
}

// What a bug report starts with: the build's version and commit, the OpenSSL loaded at run
// time and the system the build is for, on standard output, whatever the configuration (none
// here).
TEST(Version, PrintsVersionCommitAndOpenSSL) {
  // Four lines are expected. The commit is at least seven lowercase hex digits or "unknown". The
  // target has two or three dash-separated parts.
  const std::regex want(
      "corvane [0-9]+\\.[0-9]+\\.[0-9]+\n"
      "commit:  ([0-9a-f]{7,}|unknown)\n"
      "openssl: OpenSSL [0-9]+\\.[0-9]+\\.[0-9]+[^\n]*\n"
      "target:  [a-z0-9_]+-[a-z0-9_]+(-[a-z0-9_]+)?\n");
  TempDir tmp;
  // The long flag, and a trailing word that is ignored, must give the same output.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"--version"}, {"version", "extra"}}) {
    // The configuration file does not exist, so the version output must not depend on loading it.
    auto r = run(args, {{"CORVANE_CONFIG", tmp / "none.json"}});
    EXPECT_TRUE(std::regex_match(r.out, want)) << args[0] << ": " << r.out;
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.code, 0) << args[0];
  }
}

TEST(Status, PrintsTheConfiguration) {
  TempDir tmp;
  const std::string full = tmp / "full.json";
  // The unknown "extra" key is ignored, not rejected.
  writeFile(full,
            R"({"app_url": "https://app.example", "broker_url": "https://broker.example",
               "device_id": "laptop-1", "cluster": "eu-1", "extra": [1, 2]})");
  const std::string only_device = tmp / "d1.json";
  writeFile(only_device, R"({"device_id": "d1"})");
  const std::string mixed_case = tmp / "case.json";
  // Key names are matched without regard to letter case.
  writeFile(mixed_case, R"({"DEVICE_ID": "d2", "Broker_Url": "b", "CLUSTER": "c"})");
  // The home and working-directory files each name their own device, so the output shows which
  // fallback was read.
  writeFile(tmp / "home/.corvane/corvane.json", R"({"device_id": "from-home"})");
  writeFile(tmp / "cwd/.corvane.json", R"({"device_id": "from-cwd"})");
  const std::string home = tmp / "home";
  const std::string cwd = tmp / "cwd";
  const std::string home_config = home + "/.corvane/corvane.json";
  const std::string broker_note = "(not set; run `zeq init` to set it)";
  const std::string cluster_note = "(not set; run `zeq cluster use <name>`)";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string cwd;
    std::string out;
  };
  const Case cases[] = {
      {"full",
       {"status"},
       {{"CORVANE_CONFIG", full}},
       "",
       "config:   " + full + "\ndevice:   laptop-1\nbroker:   https://broker.example\n" +
           "cluster:  eu-1\n"},
      {"only device id",
       {"status"},
       {{"CORVANE_CONFIG", only_device}},
       "",
       "config:   " + only_device + "\ndevice:   d1\nbroker:   " + broker_note +
           "\ncluster:  " + cluster_note + "\n"},
      {"extra words ignored",
       {"status", "--verbose", "x"},
       {{"CORVANE_CONFIG", only_device}},
       "",
       "config:   " + only_device + "\ndevice:   d1\nbroker:   " + broker_note +
           "\ncluster:  " + cluster_note + "\n"},
      {"keys in any letter case",
       {"status"},
       {{"CORVANE_CONFIG", mixed_case}},
       "",
       "config:   " + mixed_case + "\ndevice:   d2\nbroker:   b\ncluster:  c\n"},
      {"home directory",
       {"status"},
       {{"HOME", home}},
       "",
       "config:   " + home_config + "\ndevice:   from-home\nbroker:   " + broker_note +
           "\ncluster:  " + cluster_note + "\n"},
      {"home directory cleaned",
       {"status"},
       {{"HOME", home + "//./"}},
       "",
       "config:   " + home_config + "\ndevice:   from-home\nbroker:   " + broker_note +
           "\ncluster:  " + cluster_note + "\n"},
      {"empty CORVANE_CONFIG falls back to home",
       {"status"},
       {{"HOME", home}, {"CORVANE_CONFIG", ""}},
       "",
       "config:   " + home_config + "\ndevice:   from-home\nbroker:   " + broker_note +
           "\ncluster:  " + cluster_note + "\n"},
      {"no home: working directory",
       {"status"},
       {},
       cwd,
       "config:   .corvane.json\ndevice:   from-cwd\nbroker:   " + broker_note +
           "\ncluster:  " + cluster_note + "\n"},
  };
  for (const auto& c : cases) {
    // The empty Env of the last case gives the program no HOME, so the working directory decides.
    auto r = run(c.args, c.env, {}, {.cwd = c.cwd});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.code, 0) << c.name;
  }
}

// Each failure must give exit code 1 and exactly one line on stderr: the cause, then " (run `zeq
// init` first; tried <path>)".
TEST(Status, LoadFailuresNameTheFileTried) {
  TempDir tmp;
  const std::string missing = tmp / "x.json";
  const std::string bad = tmp / "bad.json";
  // Truncated JSON.
  writeFile(bad, "{\"device_id\": ");
  const std::string wrong_type = tmp / "type.json";
  // A number where a string is expected must also fail as a parse error.
  writeFile(wrong_type, R"({"device_id": 5})");
  const std::string dir = tmp / "dir.json";
  // Writing a file inside dir.json makes dir.json a directory, so opening it succeeds and reading
  // it fails.
  writeFile(dir + "/inner", "");

  struct Case {
    std::string name;
    Env env;
    std::string cwd;
    std::string err_prefix;  // the part of the message up to the cause's own words
    std::string path;        // the file named after "tried"
  };
  const Case cases[] = {
      {"missing file",
       {{"CORVANE_CONFIG", missing}},
       "",
       "zeq: load config: open " + missing + ": no such file or directory",
       missing},
      {"no home, missing file",
       {},
       tmp.path(),
       "zeq: load config: open .corvane.json: no such file or directory",
       ".corvane.json"},
      {"missing file under home",
       {{"HOME", tmp / "nohome"}},
       "",
       "zeq: load config: open " + tmp / "nohome/.corvane/corvane.json" +
           ": no such file or directory",
       tmp / "nohome/.corvane/corvane.json"},
      {"a directory",
       {{"CORVANE_CONFIG", dir}},
       "",
       "zeq: load config: read " + dir + ": is a directory",
       dir},
      {"invalid JSON", {{"CORVANE_CONFIG", bad}}, "", "zeq: load config: parse " + bad + ": ", bad},
      {"wrong type",
       {{"CORVANE_CONFIG", wrong_type}},
       "",
       "zeq: load config: parse " + wrong_type + ": ",
       wrong_type},
  };
  for (const auto& c : cases) {
    auto r = run({"status"}, c.env, {}, {.cwd = c.cwd});
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.code, 1) << c.name;
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.name << ": " << r.err;
    const std::string tail = " (run `zeq init` first; tried " + c.path + ")\n";
    // This guard keeps the substr below from being given a start before the beginning.
    ASSERT_GE(r.err.size(), tail.size()) << c.name;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << c.name;
    // One line only: the cause is not allowed to spill over.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace corvane::e2e
