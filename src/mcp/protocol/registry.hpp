#pragma once
// The tools a server offers. Tools are added typed: the input record drives the input schema
// and the decoding of arguments, the output type (a record, or any JSON value) the output
// schema and the structured result. Inside, every tool is kept type-erased, so the dispatcher
// only deals in JSON values.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "context/context.hpp"
#include "json/json.hpp"
#include "mcp/protocol/schema.hpp"
#include "mcp/protocol/types.hpp"

namespace corvane::mcp {

// What every tool looks like once its types are erased: the output, if any, already encoded.
using ErasedOutcome = ToolOutcome<boost::json::value>;

// A tool whose calls may outlast a client's patience (clients on the official SDK give up on
// a silent request after 60 s) reports progress on a beat while a call runs, when the client
// asked for it with a progress token. Only the server sees this: it changes nothing of what
// tools/list shows.
struct ProgressBeat {
  // The argument that holds the call's own time budget in seconds, reported as the total when
  // the call gives one; empty: the tool has no budget of its own.
  std::string total_argument;
};

struct Tool {
  std::string name;
  std::string description;
  boost::json::object input_schema;
  std::optional<boost::json::object> output_schema;  // none for tools whose output is any value
  // Decodes the arguments (already validated against input_schema) and runs the handler.
  std::function<boost::asio::awaitable<ErasedOutcome>(ContextPtr, CallToolRequest)> invoke;
  std::optional<ProgressBeat> beat = std::nullopt;  // none: the tool answers quickly
  // The two schemas prepared for checking every call; ToolRegistry::add makes them.
  CompiledSchema input_check = CompiledSchema();
  std::optional<CompiledSchema> output_check = std::nullopt;
};

namespace detail {

template <class Out>
inline constexpr bool kAnyOutput = std::is_same_v<Out, boost::json::value>;

// The erased output: a record is encoded; "any value" passes through, a null counting as none.
template <class Out>
std::optional<boost::json::value> eraseOutput(std::optional<Out>& out) {
  if (!out) return std::nullopt;
  if constexpr (kAnyOutput<Out>) {
    if (out->is_null()) return std::nullopt;
    return std::move(*out);
  } else {
    return json::toValue(*out);
  }
}

// A named coroutine (never a capturing lambda: GCC 12 frees a coroutine lambda's captures
// twice). It owns the request, so a handler may take it by reference.
template <class Args, class Out, class Handler>
boost::asio::awaitable<ErasedOutcome> invokeTyped(std::shared_ptr<Handler> handler, ContextPtr ctx,
                                                  CallToolRequest request) {
  Args args{};
  if (auto decoded = json::fromValue<Args>(request.arguments, args); !decoded) {
    ErasedOutcome failed;
    failed.result = CallToolResult{{textContent(decoded.error().message())}, true, std::nullopt};
    co_return failed;
  }
  ToolOutcome<Out> outcome = co_await (*handler)(std::move(ctx), request, std::move(args));
  ErasedOutcome erased;
  erased.result = std::move(outcome.result);
  erased.output = eraseOutput(outcome.output);
  erased.error = std::move(outcome.error);
  co_return erased;
}

}  // namespace detail

class ToolRegistry {
 public:
  // Adds (or replaces) a tool. `handler` is a plain function or a function object callable
  // as (ContextPtr, const CallToolRequest&, Args) -> awaitable<ToolOutcome<Out>>. Out is a
  // record, or boost::json::value for a tool whose output may be any value (no output schema).
  // `beat` marks a tool whose calls may run long (see ProgressBeat).
  template <class Args, class Out, class Handler>
  void addTool(std::string name, std::string description, Handler handler,
               std::optional<ProgressBeat> beat = std::nullopt) {
    using H = std::decay_t<Handler>;
    Tool tool;
    tool.name = name;
    tool.beat = std::move(beat);
    tool.description = std::move(description);
    tool.input_schema = json::schemaOf<Args>();
    if constexpr (!detail::kAnyOutput<Out>) tool.output_schema = json::schemaOf<Out>();
    auto shared = std::make_shared<H>(std::move(handler));
    tool.invoke = [shared](ContextPtr ctx, CallToolRequest request) {
      return detail::invokeTyped<Args, Out, H>(shared, std::move(ctx), std::move(request));
    };
    add(std::move(tool));
  }

  // Adds an already erased tool (for tests and adapters).
  void add(Tool tool);

  const Tool* find(std::string_view name) const;

  // Ordered by name, as tools/list returns them.
  const std::map<std::string, Tool, std::less<>>& tools() const { return tools_; }

 private:
  std::map<std::string, Tool, std::less<>> tools_;
};

}  // namespace corvane::mcp
