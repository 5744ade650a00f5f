#pragma once
// The sandbox tool server as `corvane stdio` serves it: its identity, its instructions and the
// 26 tools, over standard input and output.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "error/error.hpp"
#include "mcp/protocol/server.hpp"
#include "mcp/protocol/transport.hpp"
#include "platform/client.hpp"

namespace corvane::mcp {

inline constexpr std::string_view kServerName = "qo-sandbox";
inline constexpr std::string_view kServerVersion = "1.0.0";

// Tells the AI client when to reach for the sandbox and how to use each tool.
extern const std::string_view kInstructions;

// The server with its identity, instructions and every tool registered over `client`; with
// `allowed_dirs`, also the file tools that copy inside them (none: the 26 tools alone).
std::unique_ptr<Server> NewServer(std::shared_ptr<const platform::Client> client,
                                  std::vector<std::string> allowed_dirs = {});

// What `stdio` adds around the server: the rewriting of each line that leaves (the masking of
// known secrets) and the observer of each call (the journal). Either may be empty.
struct ServeOptions {
  Server::LineFilter line_filter;
  CallObserver* observer = nullptr;
  // The local directories the file tools may read and write; none leaves them out.
  std::vector<std::string> allowed_dirs;
};

// Serves NewServer(client) until the AI client closes its end (success) or `ctx` is cancelled.
// A failure reads "mcp server: <cause>", the cause kept, so a cancellation stays one.
boost::asio::awaitable<Result<void>> RunStdio(ContextPtr ctx,
                                              std::shared_ptr<const platform::Client> client,
                                              StdioTransport io = {}, ServeOptions options = {});

}  // namespace corvane::mcp
