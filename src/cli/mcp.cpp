// `mcp config`: an AI client's entry for this program, printed, or merged into the client's
// own configuration file with a backup of the old one.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "cli/names.hpp"
#include "fs/fs.hpp"
#include "mcp/client_config.hpp"
#include "os/os.hpp"
#include "text/quote.hpp"

namespace corvane::cli {

namespace {

std::string clientFile(const mcp::McpClient& client, const std::string& home) {
  const std::string base =
      client.base == mcp::McpClient::Base::home ? home : os::userConfigDir(home);
  return fs::joinPath({base, client.relative_path});
}

// CORVANE_CONFIG as the client must pass it on: made absolute, since the client starts the
// program from a working directory of its own.
std::optional<std::string> configToPassOn() {
  const char* p = std::getenv("CORVANE_CONFIG");
  if (p == nullptr || *p == '\0') return std::nullopt;
  if (*p == '/') return fs::cleanPath(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string(p);
  return fs::joinPath({cwd, p});
}

// The file to write: a configuration file that is a symbolic link of the user's own (dotfiles
// kept elsewhere) is written where the link points, so the link stays. The read before this
// has refused a link or a file of another user.
Result<std::string> writeTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return Result<std::string>(boost::system::in_place_value, path);
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fs::osError("resolve", path, errno);
  std::string target(resolved);
  std::free(resolved);
  return Result<std::string>(boost::system::in_place_value, std::move(target));
}

// The most of a client's file read: they hold settings and some history (Claude Code's
// ~/.claude.json grows with each project), far below this.
constexpr std::size_t kMaxClientFileSize = std::size_t{16} << 20;

// "<path>.bak", or the first of "<path>.bak.1", "<path>.bak.2"... not taken yet: an earlier
// backup (the user's own file before a first write) is never overwritten.
std::string freeBackupName(const std::string& path) {
  std::string name = path + ".bak";
  struct stat st {};
  for (int i = 1; ::lstat(name.c_str(), &st) == 0; ++i) name = fmt::format("{}.bak.{}", path, i);
  return name;
}

Error writeError(const fs::WriteFailure& f) { return f.error; }

int writeEntry(const mcp::McpClient& client, const std::string& path,
               const mcp::ServerEntry& entry) {
  const std::string name = command("mcp config");
  // Read as the configuration file is: a regular file of the user's own, small, opened
  // without blocking; a link only when it is the user's own.
  std::string existing;
  bool had_file = true;
  if (auto bytes = fs::readOwnFile(path, fs::FinalLink::followOwn, kMaxClientFileSize)) {
    existing = std::move(*bytes);
  } else if (bytes.error().is(boost::system::errc::make_error_code(
                 boost::system::errc::no_such_file_or_directory))) {
    had_file = false;
  } else {
    die("{}: {}", name, bytes.error());
    return 1;
  }
  auto target = writeTarget(path);
  if (!target) {
    die("{}: {}", name, target.error());
    return 1;
  }
  // The file keeps its mode; a new one is private.
  mode_t mode = 0600;
  if (struct stat st{}; had_file && ::stat(target->c_str(), &st) == 0) mode = st.st_mode & 0777;
  auto merged = mcp::mergeEntry(existing, client, entry);
  if (!merged) {
    die("{}: cannot add the entry to {}: {}; nothing changed", name, *target, merged.error());
    return 1;
  }
  if (!merged->changed) {
    fmt::print(stdout, "{} already holds this \"{}\" entry; nothing changed\n", *target,
               mcp::kServerEntryName);
    return 0;
  }
  const std::string dir = fs::dirName(*target);
  if (auto r = fs::mkdirAll(dir, 0700); !r) {
    die("{}: {}", name, r.error());
    return 1;
  }
  std::string backup;
  if (had_file) {
    backup = freeBackupName(*target);
    if (auto r = fs::writeFileAtomic(backup, existing); !r) {
      die("{}: back up {}: {}; nothing changed", name, *target, writeError(r.error()));
      return 1;
    }
  }
  if (auto r = fs::writeFileAtomic(*target, merged->text, mode); !r) {
    die("{}: {}", name, writeError(r.error()));
    return 1;
  }
  if (had_file) {
    fmt::print(stdout, "updated {}: added the \"{}\" MCP server (previous file kept as {})\n",
               *target, mcp::kServerEntryName, backup);
  } else {
    fmt::print(stdout, "created {} with the \"{}\" MCP server\n", *target, mcp::kServerEntryName);
  }
  fmt::print(stdout, "restart {} to load it\n", client.title);
  return 0;
}

int listClients(const std::string& home) {
  fmt::print(stdout, "MCP clients (`{}` prints the entry, --write adds it to the file):\n",
             command("mcp config <client>"));
  for (const auto& c : mcp::mcpClients()) {
    fmt::print(stdout, "  {:<15} {}\n", c.name, clientFile(c, home));
  }
  return 0;
}

// Takes every "--allow-dir DIR" (or "--allow-dir=DIR") out of `args`, each directory made
// absolute with its links resolved, since the client starts the program elsewhere. A flag
// without its directory, or a directory that is not one, is told and gives none.
std::optional<std::vector<std::string>> takeAllowDirs(std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--allow-dir";
  std::vector<std::string> dirs, rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string dir;
    if (args[i] == kFlag || args[i] == "-allow-dir") {
      if (i + 1 == args.size()) {
        die("{}: flag needs an argument: {}", command("mcp config"), kFlag);
        return std::nullopt;
      }
      dir = args[++i];
    } else if (args[i].rfind("--allow-dir=", 0) == 0 || args[i].rfind("-allow-dir=", 0) == 0) {
      dir = args[i].substr(args[i].find('=') + 1);
    } else {
      rest.push_back(args[i]);
      continue;
    }
    char* resolved = ::realpath(dir.c_str(), nullptr);
    struct stat st {};
    const bool is_dir = resolved != nullptr && ::stat(resolved, &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) dirs.emplace_back(resolved);
    std::free(resolved);
    if (!is_dir) {
      die("{}: {} {}: not a directory", command("mcp config"), kFlag, text::quote(dir));
      return std::nullopt;
    }
  }
  args = std::move(rest);
  return dirs;
}

int mcpConfigCLI(Args all_args) {
  const std::string name = command("mcp config");
  std::vector<std::string> words(all_args.begin(), all_args.end());
  auto allow_dirs = takeAllowDirs(words);
  if (!allow_dirs) return 2;
  const Args args(words);
  bool write = false;
  FlagSet flags(name);
  flags.boolVar(&write, "write", false,
                "add the entry to the client's configuration file, keeping a backup of it");
  // The client may come before or after the flag: parse, take it, parse what follows it.
  if (!flags.parse(args)) return 2;
  std::vector<std::string> rest = flags.args();
  std::string client_name;
  if (!rest.empty()) {
    client_name = rest.front();
    if (!flags.parse(std::span<const std::string>(rest).subspan(1))) return 2;
    if (!flags.args().empty()) {
      die("{}: one client at a time, got {} after {}", name, text::quote(flags.args().front()),
          text::quote(client_name));
      return 2;
    }
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    die("{}: $HOME is not set: cannot tell where the clients keep their files", name);
    return 1;
  }
  if (client_name.empty()) {
    if (write) {
      die("{}: --write needs a client: one of {}", name, mcp::mcpClientNames());
      return 2;
    }
    return listClients(home);
  }
  const mcp::McpClient* client = mcp::findMcpClient(client_name);
  if (client == nullptr) {
    die("{}: unknown client {} (one of {})", name, text::quote(client_name), mcp::mcpClientNames());
    return 2;
  }
  auto exe = os::executablePath();
  if (!exe) {
    die("{}: {}", name, exe.error());
    return 1;
  }
  const mcp::ServerEntry entry{*exe, configToPassOn(), std::move(*allow_dirs)};
  const std::string path = clientFile(*client, home);
  if (write) return writeEntry(*client, path, entry);
  fmt::print(stdout, "{}", mcp::snippet(*client, entry));
  fmt::print(stderr, "{}add this to {}, or run `{}` to have it added\n", log::kPrefix, path,
             command(fmt::format("mcp config {} --write", client->name)));
  return 0;
}

}  // namespace

int cmdMcp(Args args) {
  if (args.empty()) {
    fmt::print(stderr, "{}: need a subcommand (config)\n", command("mcp"));
    return 2;
  }
  if (args[0] == "config") return mcpConfigCLI(args.subspan(1));
  die("{}: unknown subcommand {}", command("mcp"), text::quote(args[0]));
  return 2;
}

}  // namespace corvane::cli
