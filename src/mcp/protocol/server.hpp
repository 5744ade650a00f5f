#pragma once
// An MCP tool server: an identity, instructions and typed tools, served over standard input
// and output (or any two descriptors).
//
//   mcp::Server server({"qo-sandbox", "1.0.0"}, instructions);
//   server.addTool<EchoArgs, EchoResult>("echo", "Echoes its text.", echo);
//   Result<void> r = co_await server.run(ctx);
//
// run() serves one session. Tool calls run concurrently as coroutines on the caller's
// executor, each with a child of `ctx` that is cancelled when the client cancels the call or
// the session ends. It returns once the input has ended (success) or `ctx` was cancelled (an
// error whose cause is asio::error::operation_aborted), and only after every call has finished.
// A call the client cancelled is never answered; a call cut short by the end of the input still
// is, for a client that closed only its writing end. A failure to read the input ends the run
// with that error ("read input: ..."). The run writes nothing but protocol to the output, never
// closes it, and logs nothing. A call of a tool added with a ProgressBeat, made with a progress
// token, gets a progress notification every interval while it runs, and none after its answer.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "context/context.hpp"
#include "error/error.hpp"
#include "mcp/protocol/dispatcher.hpp"
#include "mcp/protocol/observer.hpp"
#include "mcp/protocol/registry.hpp"
#include "mcp/protocol/transport.hpp"
#include "mcp/protocol/types.hpp"

namespace corvane::mcp {

class Server {
 public:
  Server(Implementation impl, std::string instructions)
      : impl_(std::move(impl)), instructions_(std::move(instructions)) {}

  // See ToolRegistry::addTool. Tools are added before run().
  template <class Args, class Out, class Handler>
  void addTool(std::string name, std::string description, Handler handler,
               std::optional<ProgressBeat> beat = std::nullopt) {
    registry_.addTool<Args, Out>(std::move(name), std::move(description), std::move(handler),
                                 std::move(beat));
  }

  // How often a tool with a ProgressBeat reports progress (kProgressInterval unless a test
  // wants it faster; zero turns the beat off). Set before run().
  void setProgressInterval(std::chrono::steady_clock::duration interval) {
    progress_interval_ = interval;
  }

  // Rewrites every line before it is written (answers, errors, progress notifications): the
  // masking of known secrets. The line is one JSON-RPC message with its line feed and must
  // stay one. Set before run().
  using LineFilter = std::function<void(std::string&)>;
  void setLineFilter(LineFilter filter) { line_filter_ = std::move(filter); }
  const LineFilter& lineFilter() const { return line_filter_; }

  // Told of each tool call (see CallObserver); must outlive run(). Set before run().
  void setObserver(CallObserver* observer) { observer_ = observer; }
  CallObserver* observer() const { return observer_; }

  ToolRegistry& registry() { return registry_; }
  const Implementation& implementation() const { return impl_; }
  const std::string& instructions() const { return instructions_; }

  boost::asio::awaitable<Result<void>> run(ContextPtr ctx, StdioTransport io = {});

 private:
  Implementation impl_;
  std::string instructions_;
  ToolRegistry registry_;
  std::chrono::steady_clock::duration progress_interval_ = kProgressInterval;
  LineFilter line_filter_;
  CallObserver* observer_ = nullptr;
};

}  // namespace corvane::mcp
