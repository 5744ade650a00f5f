// The AI clients' entries for corvane, and merging one into a client's existing file.

#include "mcp/client_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"

namespace corvane::mcp {
namespace {

const McpClient& client(std::string_view name) {
  const McpClient* c = findMcpClient(name);
  EXPECT_NE(c, nullptr) << name;
  return *c;
}

// Parses text with the project's parser, records a failure that prints the text when parsing
// fails, and then returns a null value, so the comparison that follows fails instead of the test
// stopping.
boost::json::value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value{};
}

// Each client is described by the key its file keeps servers under and by whether an entry carries
// a "type" field; snippet must produce exactly one servers key holding only the "corvane" entry.
TEST(McpClients, EachClientsShape) {
  struct Case {
    std::string_view name;
    std::string_view servers_key;
    bool typed;
  };
  const Case cases[] = {{"claude-desktop", "mcpServers", false},
                        {"cursor", "mcpServers", false},
                        {"vscode", "servers", true},
                        {"claude-code", "mcpServers", true},
                        {"gemini", "mcpServers", false}};
  // Tying the table's length to mcpClients makes a client added without a row here fail the test.
  ASSERT_EQ(mcpClients().size(), std::size(cases));
  // Names are listed in the order of mcpClients, joined by ", "; lookup is by exact,
  // case-sensitive name, so "Cursor" and the empty name find nothing.
  EXPECT_EQ(mcpClientNames(), "claude-desktop, cursor, vscode, claude-code, gemini");
  EXPECT_EQ(findMcpClient("Cursor"), nullptr);
  EXPECT_EQ(findMcpClient(""), nullptr);
  for (const auto& c : cases) {
    const auto& k = client(c.name);
    // The second ServerEntry field becomes CORVANE_CONFIG under "env"; the first is the command,
    // and the arguments are always ["stdio"].
    auto want = boost::json::object{{"command", "/opt/corvane"},
                                    {"args", boost::json::array{"stdio"}},
                                    {"env", {{"CORVANE_CONFIG", "/x/corvane.json"}}}};
    if (c.typed) want["type"] = "stdio";
    boost::json::object file{{c.servers_key, {{"corvane", want}}}};
    // Comparing the whole parsed snippet, not just the entry, also rules out any extra top-level
    // key.
    EXPECT_EQ(parsed(snippet(k, {"/opt/corvane", "/x/corvane.json", {}})), file) << c.name;
    // No CORVANE_CONFIG: no env entry at all.
    EXPECT_FALSE(serverEntry(k, {"/opt/corvane", std::nullopt, {}}).contains("env")) << c.name;
  }
  // The transport comes first, as the clients' own documentation writes it.
  EXPECT_EQ(serverEntry(client("vscode"), {"/c", std::nullopt, {}}).begin()->key(), "type");
}

TEST(McpClients, MergeKeepsEverythingElse) {
  const auto& cursor = client("cursor");
  const ServerEntry entry{"/opt/corvane", std::nullopt, {}};
  // A mix of value kinds, a nested null and three servers with "corvane" in the middle, so both
  // what is kept and where the new entry lands can be checked.
  const std::string existing = R"({
    "theme": "dark", "n": 3, "big": 18446744073709551615, "ratio": 0.5,
    "mcpServers": {
      "other": {"command": "other-server", "args": ["--x"]},
      "corvane": {"command": "/old/corvane", "args": ["stdio"]},
      "last": {"url": "https://example.invalid/mcp"}
    },
    "nested": {"a": [1, {"b": null}]}
  })";
  auto merged = mergeEntry(existing, cursor, entry);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_TRUE(merged->changed);
  // The merged text ends with a line feed.
  ASSERT_EQ(merged->text.back(), '\n');
  // The expected tree is the old file with only the "corvane" entry swapped for serverEntry's
  // output.
  auto want = parsed(existing);
  want.as_object()["mcpServers"].as_object()["corvane"] = serverEntry(cursor, entry);
  EXPECT_EQ(parsed(merged->text), want);
  // The old entry is replaced where it stood: the servers keep their order.
  std::string order;
  const auto result = parsed(merged->text);
  // Iterating a boost::json object yields keys in stored order, so this string records positions;
  // "other corvane last " shows an in-place replacement, not a removal and an append.
  for (const auto& kv : result.as_object().at("mcpServers").as_object()) {
    order += std::string(kv.key()) + " ";
  }
  EXPECT_EQ(order, "other corvane last ");

  // Merging again changes nothing.
  auto again = mergeEntry(merged->text, cursor, entry);
  ASSERT_TRUE(again);
  // The second merge reports no change and returns the text unchanged, so callers can skip
  // rewriting the file.
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->text, merged->text);
}

TEST(McpClients, MergeIntoNothingAndRefusals) {
  const auto& vscode = client("vscode");
  const ServerEntry entry{"/opt/corvane", std::nullopt, {}};
  // Empty text, whitespace only, an empty object and a null servers value all count as no servers
  // yet: the result is exactly the snippet for a fresh file.
  for (std::string_view empty : {"", " \n\t", "{}", R"({"servers": null})"}) {
    auto merged = mergeEntry(empty, vscode, entry);
    ASSERT_TRUE(merged) << empty;
    EXPECT_TRUE(merged->changed) << empty;
    EXPECT_EQ(merged->text, snippet(vscode, entry)) << empty;
  }
  struct Refused {
    std::string_view text, error;
  };
  // Each refusal names what was found, either at the top level or under the servers key, so the
  // user can see why the file was left alone.
  const Refused refused[] = {
      // A file with comments (VS Code allows them) is not rewritten without them.
      {"{\n  // mine\n  \"servers\": {}\n}",
       "not valid JSON (invalid character '/' looking for beginning of object key string)"},
      {"{\"servers\": {}", "not valid JSON (unexpected end of JSON input)"},
      {"[1, 2]", "the file holds an array, not a JSON object"},
      {"\"text\"", "the file holds a string, not a JSON object"},
      {R"({"servers": []})", "\"servers\" holds an array, not a JSON object"},
      {R"({"servers": 7})", "\"servers\" holds a number, not a JSON object"},
  };
  for (const auto& r : refused) {
    auto merged = mergeEntry(r.text, vscode, entry);
    ASSERT_FALSE(merged) << r.text;
    EXPECT_EQ(merged.error().message(), r.error) << r.text;
  }
}

// What the entry does not touch stays as the user wrote it, byte for byte: a reader would turn
// a 23-digit integer into a double, "1.0" into "1", a lone surrogate escape into U+FFFD and
// keep one of two equal keys.
TEST(McpClients, MergeEditsTheFileInPlace) {
  const auto& cursor = client("cursor");
  const ServerEntry entry{"/c", std::nullopt, {}};
  // These constructs appear verbatim in every expected output, which shows that text outside the
  // edited span is copied, not re-serialized.
  const std::string kept =
      R"("big": 12345678901234567890123, "one": 1.0, "cut": "emoji \ud83d", "dup": 1, "dup": 2)";
  struct Case {
    std::string_view name;
    std::string existing, want;
  };
  // Indentation follows the line the edit starts on: with "mcpServers" at two spaces, "corvane"
  // goes at 4, "command" at 6 and "stdio" at 8; a missing final line feed is added.
  const Case cases[] = {
      {"no servers key", "{" + kept + "}",
       "{" + kept +
           ",\n\"mcpServers\": {\n  \"corvane\": {\n    \"command\": \"/c\",\n"
           "    \"args\": [\n      \"stdio\"\n    ]\n  }\n}}\n"},
      {"servers null", "{" + kept + ",\n  \"mcpServers\": null\n}\n",
       "{" + kept +
           ",\n  \"mcpServers\": {\n    \"corvane\": {\n      \"command\": \"/c\",\n"
           "      \"args\": [\n        \"stdio\"\n      ]\n    }\n  }\n}\n"},
      {"servers empty", "{\n  \"mcpServers\": {},\n  " + kept + "\n}\n",
       "{\n  \"mcpServers\": {\n    \"corvane\": {\n      \"command\": \"/c\",\n"
       "      \"args\": [\n        \"stdio\"\n      ]\n    }\n  },\n  " +
           kept + "\n}\n"},
      {"other servers",
       "{\"mcpServers\": {\n    \"x\": {\"command\": \"x\", \"n\": 1.50}\n  }, " + kept + "}\n",
       "{\"mcpServers\": {\n    \"x\": {\"command\": \"x\", \"n\": 1.50},\n    \"corvane\": {\n"
       "      \"command\": \"/c\",\n      \"args\": [\n        \"stdio\"\n      ]\n    }\n  }, " +
           kept + "}\n"},
      {"old entry replaced where it stands",
       "{\"mcpServers\": {\"corvane\": {\"command\": \"/old\"}, \"y\": {\"n\": 1e2}}, " + kept +
           "}",
       "{\"mcpServers\": {\"corvane\": {\n  \"command\": \"/c\",\n  \"args\": [\n    \"stdio\"\n"
       "  ]\n}, \"y\": {\"n\": 1e2}}, " +
           kept + "}\n"},
  };
  // Every edited file must also merge a second time with no change; the duplicate "dup" keys
  // outside the servers object do not stop this.
  for (const auto& c : cases) {
    auto merged = mergeEntry(c.existing, cursor, entry);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error().message();
    EXPECT_TRUE(merged->changed) << c.name;
    EXPECT_EQ(merged->text, c.want) << c.name;
    auto again = mergeEntry(merged->text, cursor, entry);
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(again->changed) << c.name;
    EXPECT_EQ(again->text, merged->text) << c.name;
  }

  // Where a key the entry lives under is written twice, which one the client reads is not
  // ours to guess: the file is refused.
  const Case twice[] = {
      {"servers twice", R"({"mcpServers": {}, "mcpServers": {"a": {}}})",
       "\"mcpServers\" appears more than once, so which one the client reads is unclear"},
      {"entry twice", R"({"mcpServers": {"corvane": {}, "corvane": {"command": "/c"}}})",
       "\"corvane\" appears more than once, so which one the client reads is unclear"},
  };
  // Only a duplicated servers key or a duplicated entry key is refused, with a message naming that
  // key.
  for (const auto& c : twice) {
    auto merged = mergeEntry(c.existing, cursor, entry);
    ASSERT_FALSE(merged) << c.name;
    EXPECT_EQ(merged.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::mcp
