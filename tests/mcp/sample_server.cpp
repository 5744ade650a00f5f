// The sample MCP server the interop tests and the benchmark drive: the layer with the sample
// tools, on standard input and output. Exits 0 when the input ends, 1 when the layer fails.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "mcp/protocol/server.hpp"
#include "mcp/sample_tools.hpp"

namespace {

namespace asio = boost::asio;
using corvane::Result;

constexpr std::string_view kInstructions =
    "A sample server for testing MCP clients: echo, add, slow, fail, pixel and whoami.";

}  // namespace

int main() {
  asio::io_context io;
  corvane::mcp::Server server({"corvane-sample", "1.0.0"}, std::string(kInstructions));
  corvane::mcp::sample::addSampleTools(server.registry());
  auto ctx = corvane::Context::make(io.get_executor());
  int status = 0;
  asio::co_spawn(io, server.run(ctx), [&](std::exception_ptr e, Result<void> r) {
    if (e || !r) {
      std::fprintf(stderr, "sample_server: %s\n", e ? "exception" : r.error().message().c_str());
      status = 1;
    }
  });
  io.run();
  return status;
}
