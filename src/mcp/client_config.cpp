#include "mcp/client_config.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace corvane::mcp {

namespace {

// Each client's documented per-user file.
constexpr McpClient kClients[] = {
    {"claude-desktop", "Claude Desktop", McpClient::Base::user_config,
     "Claude/claude_desktop_config.json", "mcpServers", false},
    {"cursor", "Cursor", McpClient::Base::home, ".cursor/mcp.json", "mcpServers", false},
    {"vscode", "VS Code", McpClient::Base::user_config, "Code/User/mcp.json", "servers", true},
    {"claude-code", "Claude Code", McpClient::Base::home, ".claude.json", "mcpServers", true},
    {"gemini", "Gemini CLI", McpClient::Base::home, ".gemini/settings.json", "mcpServers", false},
};

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::span<const McpClient> mcpClients() { return kClients; }

const McpClient* findMcpClient(std::string_view name) {
  for (const auto& c : kClients) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string mcpClientNames() {
  std::string out;
  for (const auto& c : kClients) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

boost::json::object serverEntry(const McpClient& client, const ServerEntry& entry) {
  boost::json::object o;
  if (client.typed) o["type"] = "stdio";
  o["command"] = entry.command;
  boost::json::array args{"stdio"};
  for (const auto& d : entry.allow_dirs) {
    args.emplace_back("--allow-dir");
    args.emplace_back(d);
  }
  o["args"] = std::move(args);
  if (entry.config_path) o["env"] = boost::json::object{{"CORVANE_CONFIG", *entry.config_path}};
  return o;
}

std::string snippet(const McpClient& client, const ServerEntry& entry) {
  boost::json::object servers;
  servers[kServerEntryName] = serverEntry(client, entry);
  boost::json::object file;
  file[client.servers_key] = std::move(servers);
  return json::marshalIndent(file) + "\n";
}

Result<Merged> mergeEntry(std::string_view existing, const McpClient& client,
                          const ServerEntry& entry) {
  boost::json::value file = boost::json::object{};
  if (!blank(existing)) {
    auto parsed = json::parse(existing);
    if (!parsed)
      return Error(parsed.error().cause(), "not valid JSON (" + parsed.error().message() + ")");
    file = std::move(*parsed);
  }
  if (!file.is_object()) return errorf("the file holds {}, not a JSON object", kindName(file));
  auto& top = file.as_object();
  auto* servers = top.if_contains(client.servers_key);
  if (servers == nullptr || servers->is_null()) {
    servers = &(top[client.servers_key] = boost::json::object{});
  }
  if (!servers->is_object()) {
    return errorf("\"{}\" holds {}, not a JSON object", client.servers_key, kindName(*servers));
  }
  boost::json::value wanted = serverEntry(client, entry);
  auto& slot = servers->as_object()[kServerEntryName];
  const bool changed = blank(existing) || slot != wanted;
  slot = std::move(wanted);
  return Merged{json::marshalIndent(file) + "\n", changed};
}

}  // namespace corvane::mcp
