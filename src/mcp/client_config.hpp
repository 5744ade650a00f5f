#pragma once
// The AI clients that start corvane as an MCP server, and the entry each keeps for it in its
// own configuration file: where that file lives, the key that holds its servers, the shape of
// one server. Pure: texts in, texts out; the command (`mcp config`) reads and writes the files.
//
// The entry is named "corvane" and starts "<this program> stdio":
//
//   {"mcpServers": {"corvane": {"command": "/usr/bin/corvane", "args": ["stdio"],
//                               "env": {"CORVANE_CONFIG": "/home/me/work/corvane.json"}}}}
//
// VS Code keeps its servers under "servers" and Claude Code and VS Code name the transport
// ("type": "stdio"); the others take the entry as above.

#include <boost/json/object.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace corvane::mcp {

inline constexpr std::string_view kServerEntryName = "corvane";

struct McpClient {
  std::string_view name;   // as the command line spells it: "claude-desktop"
  std::string_view title;  // as its maker spells it: "Claude Desktop"
  // Where the file lives: under the home directory, or under the per-user settings directory
  // of desktop programs (os::userConfigDir: ~/.config on Linux, ~/Library/Application Support
  // on macOS).
  enum class Base { home, user_config } base;
  std::string_view relative_path;
  std::string_view servers_key;  // "mcpServers", or VS Code's "servers"
  bool typed;                    // the entry carries "type": "stdio"
};

// Every client, in the order they are listed.
std::span<const McpClient> mcpClients();
// The client of that name, or none.
const McpClient* findMcpClient(std::string_view name);
// "claude-desktop, cursor, vscode, claude-code, gemini".
std::string mcpClientNames();

struct ServerEntry {
  std::string command;                     // this program's absolute path
  std::optional<std::string> config_path;  // CORVANE_CONFIG to pass on, when it is set
  std::vector<std::string> allow_dirs;     // each passed as "--allow-dir DIR" after "stdio"
};

// The entry alone, as the client's servers key holds it.
boost::json::object serverEntry(const McpClient& client, const ServerEntry& entry);
// A whole configuration file holding just the entry, indented, ending with a line feed.
std::string snippet(const McpClient& client, const ServerEntry& entry);

struct Merged {
  std::string text;  // the whole file, indented, ending with a line feed
  bool changed;      // false when the file already held this very entry
};
// The file `existing` (empty or blank: no file yet) with the entry put in, replacing any
// entry of that name in place and keeping every other server and setting. Errors, nothing
// merged: "not valid JSON (<reason>)" (a file with comments lands here), "the file holds
// <kind>, not a JSON object", "\"<key>\" holds <kind>, not a JSON object".
Result<Merged> mergeEntry(std::string_view existing, const McpClient& client,
                          const ServerEntry& entry);

}  // namespace corvane::mcp
