/*
 * Holds the table of known clients and builds the server entry each one takes. mergeEntry puts
 * that entry into the client's existing configuration text. json::parse first checks the file and
 * supplies values for kind checks and comparison. scanObject then finds each member's byte offsets
 * in the raw text, and the entry is spliced in at those offsets, so the rest of the file stays
 * byte for byte.
 */
#include "mcp/client_config.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <utility>
#include <vector>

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

// Names a JSON kind with its article, for the error messages below.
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

// An empty text counts as blank too: find_first_not_of returns npos.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::span<const McpClient> mcpClients() { return kClients; }

// Linear scan; an unknown name gives nullptr.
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

// "stdio" always comes first in args, and each allowed directory adds two items. For example,
// allow_dirs {"/a"} gives ["stdio","--allow-dir","/a"]. "env" appears only when config_path is
// set.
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

namespace {

// The user's file is edited in place, not parsed and written back: a reader normalises what it
// keeps (a 23-digit integer becomes a double, "1.0" becomes "1", a duplicate key goes), and
// none of the other settings are ours to change. The scan below finds where the members of an
// object stand in text that json::parse has already accepted.
struct Member {
  std::string key;  // decoded
  // Offsets into the scanned text: key_begin is the key's opening quote, and value_end is just
  // past the value.
  std::size_t key_begin;
  std::size_t value_begin;
  std::size_t value_end;
};

struct ObjectSpan {
  std::size_t open;   // the '{'
  std::size_t close;  // the '}'
  std::vector<Member> members;
};

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// Past the string whose opening quote is at `i`.
std::size_t skipString(std::string_view s, std::size_t i) {
  // A backslash skips the character after it, so \" does not end the string. An unterminated
  // string runs to s.size().
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Past the value that starts at `i`. Nesting is followed by a count, not by recursion.
std::size_t skipValue(std::string_view s, std::size_t i) {
  std::size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skipString(s, i);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing object or array, so it is left
      // unconsumed.
      if (depth == 0) return i;
      --depth;
      ++i;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return i;
    } else {
      ++i;
    }
    // A string, or a container whose close brings depth back to 0, ends right after its last
    // character. For `{"x":1},` the scan returns just past the '}'.
    if (depth == 0 && (c == '"' || c == '}' || c == ']')) return i;
  }
  return i;
}

ObjectSpan scanObject(std::string_view s, std::size_t open) {
  ObjectSpan obj{open, s.size(), {}};
  // Assumes text json::parse has accepted, so each member is a key, a colon and a value, with
  // commas between.
  std::size_t i = skipSpace(s, open + 1);
  while (i < s.size() && s[i] != '}') {
    if (s[i] == ',') i = skipSpace(s, i + 1);
    const std::size_t key_begin = i;
    const std::size_t key_end = skipString(s, i);
    auto key = json::parse(s.substr(key_begin, key_end - key_begin));
    i = skipSpace(s, key_end);
    if (i < s.size() && s[i] == ':') ++i;
    const std::size_t value_begin = skipSpace(s, i);
    const std::size_t value_end = skipValue(s, value_begin);
    obj.members.push_back(Member{key && key->is_string() ? std::string(key->as_string()) : "",
                                 key_begin, value_begin, value_end});
    i = skipSpace(s, value_end);
  }
  // This is where the scan stopped: the '}' for accepted text.
  obj.close = i;
  return obj;
}

// Returns the last match, and `count` reports every match so that callers can refuse duplicates.
const Member* findMember(const ObjectSpan& obj, std::string_view key, int& count) {
  const Member* found = nullptr;
  count = 0;
  for (const auto& m : obj.members) {
    if (m.key == key) {
      found = &m;
      ++count;
    }
  }
  return found;
}

// The blanks that open the line holding `at`: new text lines up with what stands there.
std::string lineIndent(std::string_view s, std::size_t at) {
  // For `  "k": 1` with `at` on the quote, this gives two spaces.
  std::size_t start = s.rfind('\n', at);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t end = start;
  while (end < at && (s[end] == ' ' || s[end] == '\t')) ++end;
  return std::string(s.substr(start, end - start));
}

// `v` indented, its inner lines shifted right by `indent`.
std::string indentedAt(const boost::json::value& v, const std::string& indent) {
  std::string out;
  // Each newline is followed by the indent, so the first line can follow `"key": ` on the current
  // line.
  for (char c : json::marshalIndent(v)) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

std::string quotedKey(std::string_view key) { return json::marshal(boost::json::string(key)); }

Error duplicateKey(std::string_view key) {
  return errorf("\"{}\" appears more than once, so which one the client reads is unclear", key);
}

}  // namespace

Result<Merged> mergeEntry(std::string_view existing, const McpClient& client,
                          const ServerEntry& entry) {
  if (blank(existing)) return Merged{snippet(client, entry), true};
  auto parsed = json::parse(existing);
  if (!parsed)
    return Error(parsed.error().cause(), "not valid JSON (" + parsed.error().message() + ")");
  if (!parsed->is_object())
    return errorf("the file holds {}, not a JSON object", kindName(*parsed));
  // The object's '{', since parse accepted an object.
  const std::size_t top_open = skipSpace(existing, 0);
  const ObjectSpan top = scanObject(existing, top_open);
  int count = 0;
  const Member* servers_at = findMember(top, client.servers_key, count);
  // Duplicates must be found in the text, because the parsed tree holds only one value per key.
  if (count > 1) return duplicateKey(client.servers_key);
  const boost::json::value* servers = parsed->as_object().if_contains(client.servers_key);
  if (servers != nullptr && !servers->is_null() && !servers->is_object()) {
    return errorf("\"{}\" holds {}, not a JSON object", client.servers_key, kindName(*servers));
  }
  const boost::json::value wanted = serverEntry(client, entry);
  // The servers key is missing, null or `{}`.
  const bool no_servers = servers == nullptr || servers->is_null() || servers->as_object().empty();
  // Nothing of the user's beside an empty servers key: the file is written as a new one.
  if (no_servers && top.members.size() == (servers_at != nullptr ? 1u : 0u)) {
    return Merged{snippet(client, entry), true};
  }

  std::string out(existing);
  if (servers_at == nullptr) {
    // Added as the last member of the file.
    const Member& last = top.members.back();
    const std::string indent = lineIndent(existing, last.key_begin);
    const boost::json::value block = boost::json::object{{kServerEntryName, wanted}};
    out.insert(last.value_end,
               ",\n" + indent + quotedKey(client.servers_key) + ": " + indentedAt(block, indent));
  } else if (servers->is_null()) {
    // A null value is replaced by an object holding just the entry, at the key's indent.
    const std::string indent = lineIndent(existing, servers_at->key_begin);
    const boost::json::value block = boost::json::object{{kServerEntryName, wanted}};
    out.replace(servers_at->value_begin, servers_at->value_end - servers_at->value_begin,
                indentedAt(block, indent));
  } else {
    // Scans the servers object itself for the entry's slot.
    const ObjectSpan inner = scanObject(existing, servers_at->value_begin);
    const Member* slot = findMember(inner, kServerEntryName, count);
    if (count > 1) return duplicateKey(kServerEntryName);
    if (slot != nullptr) {
      // An equal entry leaves the text as it is, with only a trailing line feed added, and reports
      // no change.
      if (servers->as_object().at(kServerEntryName) == wanted) {
        Merged same{std::string(existing), false};
        if (same.text.back() != '\n') same.text += '\n';
        return same;
      }
      // Replaced where it stands: the servers keep their order.
      out.replace(slot->value_begin, slot->value_end - slot->value_begin,
                  indentedAt(wanted, lineIndent(existing, slot->key_begin)));
    } else if (inner.members.empty()) {
      const std::string indent = lineIndent(existing, servers_at->key_begin);
      // Replaces the whole `{}`, through its '}'. The entry is indented two spaces past the
      // servers key.
      out.replace(inner.open, inner.close + 1 - inner.open,
                  "{\n" + indent + "  " + quotedKey(kServerEntryName) + ": " +
                      indentedAt(wanted, indent + "  ") + "\n" + indent + "}");
    } else {
      const Member& last = inner.members.back();
      const std::string indent = lineIndent(existing, last.key_begin);
      // Appended after the last server, at that server's indent.
      out.insert(last.value_end,
                 ",\n" + indent + quotedKey(kServerEntryName) + ": " + indentedAt(wanted, indent));
    }
  }
  // `out` is never empty here, since `existing` was not blank.
  if (out.back() != '\n') out += '\n';
  return Merged{std::move(out), true};
}

}  // namespace corvane::mcp
