/*
 * Builds the tool server and serves it over standard input and output. NewServer registers the
 * tools over the client, and adds the transfer tools only for a non-empty directory list. RunStdio
 * sets up one server with the caller's filter and observer before running it.
 */
#include "mcp/server.hpp"

#include <string>

#include "mcp/tools.hpp"
#include "mcp/transfer_tools.hpp"

namespace corvane::mcp {

std::unique_ptr<Server> NewServer(std::shared_ptr<const platform::Client> client,
                                  std::vector<std::string> allowed_dirs) {
  auto server = std::make_unique<Server>(
      Implementation{std::string(kServerName), std::string(kServerVersion)},
      std::string(kInstructions));
  Register(*server, client);
  if (!allowed_dirs.empty()) {
    // client is moved from only here, after Register has been given it, so swapping these two
    // calls would hand Register an empty pointer.
    RegisterTransfer(server->registry(), std::move(client), std::move(allowed_dirs));
  }
  return server;
}

boost::asio::awaitable<Result<void>> RunStdio(ContextPtr ctx,
                                              std::shared_ptr<const platform::Client> client,
                                              StdioTransport io, ServeOptions options) {
  auto server = NewServer(std::move(client), std::move(options.allowed_dirs));
  server->setLineFilter(std::move(options.line_filter));
  server->setObserver(options.observer);
  auto r = co_await server->run(std::move(ctx), io);
  if (!r) co_return r.error().wrap("mcp server");
  co_return Result<void>{};
}

}  // namespace corvane::mcp
