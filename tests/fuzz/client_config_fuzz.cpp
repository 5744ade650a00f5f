// Fuzz target: any text as an AI client's configuration file, with corvane's entry merged in
// (mcp::mergeEntry edits the text in place). The first byte picks the client. Properties: a
// merge is valid JSON holding the entry; every other member of the file and of its servers
// object is the same value as before; a file already holding the entry keeps its bytes; and
// merging again changes nothing.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "json/parse.hpp"
#include "mcp/client_config.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

namespace corvane::fuzz {

int fuzzOneClientConfig(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto clients = mcp::mcpClients();
  const auto& client = clients[data[0] % clients.size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  mcp::ServerEntry entry{"/opt/corvane", std::nullopt, {}};
  if (data[0] & 0x80) entry.config_path = "/etc/corvane/c.json";
  auto merged = mcp::mergeEntry(text, client, entry);
  if (!merged) return 0;
  auto after = json::parse(merged->text);
  check(after.has_value() && after->is_object());
  const auto& servers = after->as_object().at(client.servers_key).as_object();
  check(servers.at(mcp::kServerEntryName) == mcp::serverEntry(client, entry));
  check(!merged->text.empty() && merged->text.back() == '\n');
  if (auto before = json::parse(text); before && before->is_object()) {
    for (const auto& kv : before->as_object()) {
      if (kv.key() == client.servers_key) continue;
      check(after->as_object().at(kv.key()) == kv.value());
    }
    if (const auto* old = before->as_object().if_contains(client.servers_key);
        old != nullptr && old->is_object()) {
      for (const auto& kv : old->as_object()) {
        if (kv.key() == mcp::kServerEntryName) continue;
        check(servers.at(kv.key()) == kv.value());
      }
    }
    if (!merged->changed) check(merged->text.substr(0, text.size()) == text);
  }
  auto again = mcp::mergeEntry(merged->text, client, entry);
  check(again.has_value() && !again->changed && again->text == merged->text);
  return 0;
}

}  // namespace corvane::fuzz
