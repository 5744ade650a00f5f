// `mcp config` through the real binary, in a home directory of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "e2e/run.hpp"

namespace corvane::e2e {
namespace {

// Resolves the binary under test to an absolute path with links resolved, falling back to the
// unresolved string when realpath fails. The command writes this resolved form into its entries,
// so comparing against a relative or linked path would not match.
std::string binaryPath() {
  const std::string bin = binaryUnderTest();
  char* p = ::realpath(bin.c_str(), nullptr);
  std::string s = p ? p : bin;
  std::free(p);
  return s;
}

// `boost::json::parse` throws on invalid text, which fails the calling test.
boost::json::value parseFile(const std::string& path) { return boost::json::parse(readFile(path)); }

TEST(McpConfig, ListsTheClientsAndTheirFiles) {
  TempDir home;
  const std::string header =
      "MCP clients (`zeq mcp config <client>` prints the entry, --write adds it to the file):\n";
  // HOME is set to the fresh directory so every printed path is rooted there.
  auto r = run({"mcp", "config"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Five clients in a fixed order, each name after two spaces and left-aligned in a 16-character
  // field. Two paths sit under `.config`, the rest directly under HOME.
  EXPECT_EQ(r.out, header + "  claude-desktop  " + home.path() +
                       "/.config/Claude/claude_desktop_config.json\n"
                       "  cursor          " +
                       home.path() +
                       "/.cursor/mcp.json\n"
                       "  vscode          " +
                       home.path() +
                       "/.config/Code/User/mcp.json\n"
                       "  claude-code     " +
                       home.path() +
                       "/.claude.json\n"
                       "  gemini          " +
                       home.path() + "/.gemini/settings.json\n");
  // The desktop programs follow XDG_CONFIG_HOME; the others live in the home directory.
  r = run({"mcp", "config"}, {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "xdg"}});
  // Only substrings are checked here. The two `.config` entries move under `xdg`, while the cursor
  // path staying under HOME shows XDG_CONFIG_HOME does not reach it.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      r.out.find("claude-desktop  " + home.path() + "/xdg/Claude/claude_desktop_config.json\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("vscode          " + home.path() + "/xdg/Code/User/mcp.json\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("cursor          " + home.path() + "/.cursor/mcp.json\n"), std::string::npos)
      << r.out;
}

TEST(McpConfig, PrintsTheEntryWithThisBinarysPath) {
  TempDir home;
  const std::string bin = binaryPath();
  auto r = run({"mcp", "config", "cursor"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.code, 0) << r.err;
  // Exact text pins the printing style: two-space indent, one array item per line, a final
  // newline. `command` is the resolved binary path.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"corvane\": {\n"
            "      \"command\": \"" +
                bin +
                "\",\n"
                "      \"args\": [\n"
                "        \"stdio\"\n"
                "      ]\n"
                "    }\n"
                "  }\n"
                "}\n");
  // The guidance goes to stderr, so stdout holds only the JSON entry.
  EXPECT_EQ(r.err, "zeq: add this to " + home.path() +
                       "/.cursor/mcp.json, or run `zeq mcp config cursor --write` to have it "
                       "added\n");
  // Printing alone must not even create the client's directory.
  EXPECT_FALSE(exists(home / ".cursor")) << "printing must not write";

  // CORVANE_CONFIG is passed on, made absolute: the client starts corvane elsewhere.
  r = run({"mcp", "config", "vscode"}, {{"HOME", home.path()}, {"CORVANE_CONFIG", "conf/c.json"}},
          {}, {.cwd = home.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  // With cwd set to `home`, the relative `conf/c.json` becomes `home/conf/c.json`. Both sides are
  // parsed, so key order and spacing do not matter. This client's shape uses `servers` and a
  // `type` field.
  EXPECT_EQ(boost::json::parse(r.out),
            boost::json::parse(R"({"servers": {"corvane": {"type": "stdio", "command": ")" + bin +
                               R"(", "args": ["stdio"], "env": {"CORVANE_CONFIG": ")" +
                               home.path() + R"(/conf/c.json"}}}})"));
}

// The directories the file tools may use go into the entry, resolved: the client starts the
// program elsewhere.
TEST(McpConfig, AllowedDirectoriesGoIntoTheEntry) {
  TempDir home;
  ASSERT_EQ(::mkdir((home / "work").c_str(), 0700), 0);
  // `link` points at `work`, so the test can see that the link is resolved rather than copied.
  ASSERT_EQ(::symlink((home / "work").c_str(), (home / "link").c_str()), 0);
  const std::string bin = binaryPath();
  // Both the separate-value and the `=` form of the flag are accepted.
  auto r = run({"mcp", "config", "vscode", "--allow-dir", "link", "--allow-dir=/tmp"},
               {{"HOME", home.path()}}, {}, {.cwd = home.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The flags follow `stdio` in the order given. `link`, relative to cwd, comes out as
  // `home/work`, and `/tmp` comes out as given.
  EXPECT_EQ(boost::json::parse(r.out).at("servers").at("corvane").at("args"),
            boost::json::parse(R"(["stdio", "--allow-dir", ")" + home.path() +
                               R"(/work", "--allow-dir", "/tmp"])"));

  r = run({"mcp", "config", "vscode", "--allow-dir", "missing"}, {{"HOME", home.path()}}, {},
          {.cwd = home.path()});
  // A directory that does not exist is a usage error (exit 2). The message quotes the argument as
  // typed, not resolved.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "zeq: zeq mcp config: --allow-dir \"missing\": not a directory\n");
}

TEST(McpConfig, WriteMergesKeepsTheRestAndBacksUp) {
  TempDir home;
  const std::string bin = binaryPath();
  const std::string dir = home / ".config/Claude";
  ASSERT_EQ(::mkdir((home / ".config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/claude_desktop_config.json";
  // Besides an unrelated server and other top-level keys, the file already holds a stale `corvane`
  // entry. The write must replace only `mcpServers.corvane`.
  const std::string original = R"({"globalShortcut": "Ctrl+Space",
 "mcpServers": {"files": {"command": "npx", "args": ["-y", "files-server", "/home/me"]},
                "corvane": {"command": "/old/path/corvane", "args": ["stdio"]}},
 "preferences": {"n": 3, "ratio": 0.25}})";
  // Mode 0644 is set so the test can check later that the rewrite keeps it.
  writeFile(file, original, 0644);
  const Env env{{"HOME", home.path()}, {"CORVANE_CONFIG", "/etc/corvane/work.json"}};

  // The flag may come after the client or before it.
  auto r = run({"mcp", "config", "claude-desktop", "--write"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The backup path is the file's path plus `.bak`, and the message names the client to restart.
  EXPECT_EQ(r.out, "updated " + file +
                       ": added the \"corvane\" MCP server (previous file kept as " + file +
                       ".bak)\nrestart Claude Desktop to load it\n");
  // The expected content is the original with only `corvane` overwritten. The absolute
  // CORVANE_CONFIG goes into `env` unchanged.
  auto want = boost::json::parse(original);
  want.as_object()["mcpServers"].as_object()["corvane"] = {
      {"command", bin},
      {"args", boost::json::array{"stdio"}},
      {"env", {{"CORVANE_CONFIG", "/etc/corvane/work.json"}}}};
  EXPECT_EQ(parseFile(file), want);
  // The backup is byte for byte the user's text, not a reformatted copy.
  EXPECT_EQ(readFile(file + ".bak"), original);
  EXPECT_EQ(fileMode(file), 0644) << "the user's file keeps its mode";
  // No `.tmp` file may be left beside the config file after the write.
  EXPECT_FALSE(exists(file + ".tmp"));

  // The same entry again: nothing written, no second backup.
  r = run({"mcp", "config", "--write", "claude-desktop"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, file + " already holds this \"corvane\" entry; nothing changed\n");
  EXPECT_FALSE(exists(file + ".bak.1"));

  // A different entry: the first backup (the user's own file) stays, the next one is new.
  const std::string before = readFile(file);
  // Without CORVANE_CONFIG the entry differs, so a write happens. `.bak` keeps the user's
  // original, and the previous contents go to a new `.bak.1`.
  r = run({"mcp", "config", "claude-desktop", "--write"}, {{"HOME", home.path()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(file + ".bak"), original);
  EXPECT_EQ(readFile(file + ".bak.1"), before);
  // The `env` key is dropped entirely, not left as an empty object.
  EXPECT_FALSE(parseFile(file).at("mcpServers").at("corvane").as_object().contains("env"));
}

TEST(McpConfig, WriteCreatesAMissingFileAndFollowsALink) {
  TempDir home;
  // Neither `.gemini` nor its file exists beforehand, so the write creates both.
  auto r = run({"mcp", "config", "gemini", "--write"}, {{"HOME", home.path()}});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string file = home / ".gemini/settings.json";
  EXPECT_EQ(r.out, "created " + file +
                       " with the \"corvane\" MCP server\n"
                       "restart Gemini CLI to load it\n");
  EXPECT_EQ(parseFile(file).at("mcpServers").at("corvane").at("command"),
            boost::json::value(binaryPath()));
  // A newly created file has nothing to back up.
  EXPECT_FALSE(exists(file + ".bak"));

  // ~/.claude.json kept in a dotfiles folder behind a link: the link stays, its file changes.
  ASSERT_EQ(::mkdir((home / "dotfiles").c_str(), 0700), 0);
  writeFile(home / "dotfiles/claude.json", R"({"numStartups": 4})");
  // `~/.claude.json` becomes a link into `dotfiles`, so the test can check that the write goes to
  // the target.
  ASSERT_EQ(::symlink((home / "dotfiles/claude.json").c_str(), (home / ".claude.json").c_str()), 0);
  r = run({"mcp", "config", "claude-code", "--write"}, {{"HOME", home.path()}});
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st {};
  // `lstat`, not `stat`, so the check sees the link itself still in place rather than a regular
  // file put over it.
  ASSERT_EQ(::lstat((home / ".claude.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  auto got = parseFile(home / "dotfiles/claude.json");
  EXPECT_EQ(got.at("numStartups"), 4);
  EXPECT_EQ(got.at("mcpServers").at("corvane").at("type"), "stdio");
  // The backup sits beside the link's target, not beside the link.
  EXPECT_EQ(readFile(home / "dotfiles/claude.json.bak"), R"({"numStartups": 4})");
}

TEST(McpConfig, RefusesWhatItCannotMergeAndWrongUse) {
  TempDir home;
  ASSERT_EQ(::mkdir((home / ".cursor").c_str(), 0700), 0);
  const std::string file = home / ".cursor/mcp.json";
  // A `//` comment makes the text invalid as strict JSON. The write must fail with exit 1 and
  // leave the file and its directory as they were.
  const std::string commented = "{\n  // my servers\n  \"mcpServers\": {}\n}\n";
  writeFile(file, commented);
  auto r = run({"mcp", "config", "cursor", "--write"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The parser's own message is quoted inside the error.
  EXPECT_EQ(r.err, "zeq: zeq mcp config: cannot add the entry to " + file +
                       ": not valid JSON (invalid character '/' looking for beginning of object "
                       "key string); nothing changed\n");
  EXPECT_EQ(readFile(file), commented);
  EXPECT_FALSE(exists(file + ".bak"));

  // The clients are named in the same order as in the listing.
  const std::string clients = "claude-desktop, cursor, vscode, claude-code, gemini";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line
  };
  // Client names are case-sensitive, so `Cursor` is rejected. An unknown flag gets a single-dash
  // message with no `zeq:` prefix, and bare `mcp` gets its own unprefixed line.
  const Case cases[] = {
      {{"mcp", "config", "claude"},
       "zeq: zeq mcp config: unknown client \"claude\" (one of " + clients + ")\n"},
      {{"mcp", "config", "--write", "Cursor"},
       "zeq: zeq mcp config: unknown client \"Cursor\" (one of " + clients + ")\n"},
      {{"mcp", "config", "--write"},
       "zeq: zeq mcp config: --write needs a client: one of " + clients + "\n"},
      {{"mcp", "config", "cursor", "vscode"},
       "zeq: zeq mcp config: one client at a time, got \"vscode\" after \"cursor\"\n"},
      {{"mcp", "config", "--bogus"}, "flag provided but not defined: -bogus\n"},
      {{"mcp"}, "zeq mcp: need a subcommand (config)\n"},
      {{"mcp", "server"}, "zeq: zeq mcp: unknown subcommand \"server\"\n"},
  };
  for (const auto& c : cases) {
    r = run(c.args, {{"HOME", home.path()}});
    // Every misuse exits 2 with nothing on stdout. `c.args.back()` labels which case failed.
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    // The prefix runs through the first newline. With no newline, `find` returns npos, npos + 1
    // wraps to 0, and the empty prefix fails the comparison.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.args.back();
  }
  // None of the misuses touched the commented file.
  EXPECT_EQ(readFile(file), commented);
}

// The client's file is read as the configuration file is: whatever sits at its path that is not
// the user's own small regular file ends the command at once with the path named, and nothing
// is written anywhere (a link's target included).
TEST(McpConfig, WriteReadsOnlyTheUsersOwnSmallFile) {
  struct Case {
    std::string name;
    // Makes what sits at `file`; `elsewhere` is a good file of the user's beside it.
    std::function<void(const std::string& file, const std::string& elsewhere)> setup;
    std::string want_err;  // with {f} standing for the path
    bool needs_root = false;
  };
  // `lchown` gives away the link itself, not its target, to uid and gid 65534; this needs root.
  const auto give_away = [](const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  };
  const std::string prefix = "zeq: zeq mcp config: ";
  const std::vector<Case> cases = {
      {"a pipe nobody writes to",
       [](const std::string& f, const std::string&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       prefix + "open {f}: not a regular file (a named pipe)\n"},
      {"the user's own link to an endless device",
       [](const std::string& f, const std::string&) {
         // The link points at a device that never ends. Opening or reading it without a
         // regular-file check would not stop, and the 10-second bound below would end the run.
         ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0);
       },
       prefix + "open {f}: not a regular file (a character device)\n"},
      {"a file past 16 MiB",
       [](const std::string& f, const std::string&) {
         // `(16 << 20) + 1` is 16777217 `x` bytes plus the wrapper, past the 16777216-byte limit
         // named in the message.
         writeFile(f, "{\"a\": \"" + std::string((16 << 20) + 1, 'x') + "\"}", 0600);
       },
       prefix + "read {f}: larger than 16777216 bytes\n"},
      {"another user's link to the user's own file",
       [&](const std::string& f, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), f.c_str()), 0);
         // The link is refused for its owner even though the file it points at belongs to the
         // user.
         give_away(f);
       },
       prefix + "open {f}: symbolic link owned by uid 65534, not by the current user (uid 0)\n",
       true},
      {"another user's file",
       [&](const std::string& f, const std::string&) {
         writeFile(f, "{}", 0600);
         give_away(f);
       },
       prefix + "open {f}: owned by uid 65534, not by the current user (uid 0)\n", true},
  };
  // Each case gets a fresh home, so one case's leftovers cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ownership cases run only with effective uid 0, which is why their messages name uid 0.
    if (c.needs_root && ::geteuid() != 0) continue;  // needs root to give a file away
    TempDir home;
    ASSERT_EQ(::mkdir((home / ".cursor").c_str(), 0700), 0);
    const std::string file = home / ".cursor/mcp.json";
    const std::string elsewhere = home / "mine.json";
    writeFile(elsewhere, "{\"theme\": 1.0}", 0644);
    c.setup(file, elsewhere);
    auto r = run({"mcp", "config", "cursor", "--write"}, {{"HOME", home.path()}}, {},
                 {.timeout = std::chrono::seconds(10)});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    std::string want_err = c.want_err;
    // Each `want_err` holds exactly one `{f}`, which is replaced by the file's path.
    want_err.replace(want_err.find("{f}"), 3, file);
    EXPECT_EQ(r.err, want_err);
    // The user's other file keeps both its content and its mode, and no backup is made.
    EXPECT_EQ(readFile(elsewhere), "{\"theme\": 1.0}");
    EXPECT_EQ(fileMode(elsewhere), 0644);
    EXPECT_FALSE(exists(file + ".bak"));
  }
}

}  // namespace
}  // namespace corvane::e2e
