// Fuzz target: any bytes through the record reader, into the records the program reads from
// outside: the tools' arguments (from the AI client), the platform's answers, the
// configuration and the stored bindings. The first byte picks the record; the rest is the text.
// Properties: nothing crashes or leaks; a refusal has a message; a record that reads writes
// text that reads back, and after one trip writing and reading is a fixed point, indented or
// not.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "cli/binds.hpp"
#include "cli/config.hpp"
#include "fuzz.hpp"
#include "json/json.hpp"
#include "mcp/tool_args.hpp"
#include "platform/records.hpp"

namespace {

namespace json = corvane::json;
namespace mcp = corvane::mcp;
namespace platform = corvane::platform;

using Records = std::tuple<
    // What the AI client sends as tool arguments.
    mcp::sandboxCreateArgs, mcp::serviceBindArgs, mcp::secretSetArgs, mcp::deployArgs,
    mcp::commandRunArgs, mcp::commandStartArgs, mcp::commandLogsArgs, mcp::fileReadArgs,
    mcp::fileWriteArgs, mcp::fileListArgs, mcp::fileReplaceArgs, mcp::portWaitArgs,
    mcp::projectStartArgs, mcp::codeExecArgs,
    // What the platform answers.
    platform::SandboxInfo, platform::CatalogEntry, platform::BindingResponse,
    platform::DeployResponse, platform::SandboxListResponse, platform::ErrorResponse,
    platform::ExecResult, platform::CodeExecResult, platform::NameListResponse,
    platform::catalogReply, platform::EnrollResponse, platform::ClusterList,
    // What the program keeps on disk.
    corvane::cli::Config, corvane::cli::StoredBind>;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void roundTrip(std::string_view text) {
  auto first = json::unmarshal<T>(text);
  if (!first) {
    check(!first.error().message().empty());
    return;
  }
  // One trip may normalise (a byte that is not UTF-8 goes out as \ufffd and reads back as
  // U+FFFD itself); after that the text is a fixed point.
  auto again = json::unmarshal<T>(json::marshal(*first));
  check(again.has_value());
  const std::string twice = json::marshal(*again);
  auto third = json::unmarshal<T>(twice);
  check(third.has_value() && json::marshal(*third) == twice);
  auto indented = json::unmarshal<T>(json::marshalIndent(*first));
  check(indented.has_value() && json::marshal(*indented) == twice);
}

template <std::size_t... I>
void dispatch(std::size_t which, std::string_view text, std::index_sequence<I...>) {
  ((which == I ? roundTrip<std::tuple_element_t<I, Records>>(text) : void()), ...);
}

}  // namespace

int corvane::fuzz::fuzzOneJsonRecord(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  constexpr std::size_t kCount = std::tuple_size_v<Records>;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  dispatch(data[0] % kCount, text, std::make_index_sequence<kCount>());
  return 0;
}
