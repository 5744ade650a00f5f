#pragma once
// The server's 26 tools: thin handlers over the platform API client. Every handler checks its
// arguments, makes one or two client calls and reports every failure as an error result with
// the client's text unchanged, so the AI client reads what went wrong and the protocol never
// sees a handler error. A handler keeps nothing between calls: sandboxes, shell sessions, log
// cursors and kernels live in the platform, and the AI client carries their ids.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "context/context.hpp"
#include "json/json.hpp"
#include "mcp/protocol/registry.hpp"
#include "mcp/protocol/types.hpp"
#include "mcp/tool_args.hpp"
#include "platform/client.hpp"
#include "platform/records.hpp"

namespace corvane::mcp {

class Server;

// Adds the 26 tools, in catalogue order, each handler sharing `client`. Called once, before
// the server serves.
void Register(Server& server, std::shared_ptr<const platform::Client> client);
void Register(ToolRegistry& registry, std::shared_ptr<const platform::Client> client);

// `value` as indented JSON (two blanks per level, <, > and & escaped) in one text item. Not an
// error; no structured content of its own. A record is written with its fields in declared
// order and its maps' keys sorted. A generic value is written in the order it holds its keys:
// the handlers build theirs in writing order (records as declared, the runtime's objects
// sorted with sortedValue), because a value decoded from the wire holds the wire's order.
//
// A value whose text could pass what one answer may carry (kMaxAnswerBytes) is not written at
// all: its size is reckoned from the value first, so an answer that would grow many times over
// on the way out (every "<" written as "\u003c", every default of a record filled in) costs
// nothing more than the value itself. The result is then an error saying so.
CallToolResult jsonText(std::string text);
CallToolResult jsonResult(const boost::json::value& value);
template <json::Record T>
CallToolResult jsonResult(const T& value) {
  return jsonResult(json::toValue(value));
}

// At most what the indented text of `value` comes to, reckoning each string byte at the most
// its escape may take; stops counting once past `bound`.
std::size_t writtenSizeBound(const boost::json::value& value, std::size_t bound);

// A generic value with the keys of every object in it sorted, as maps are written.
inline boost::json::value sortedValue(const boost::json::value& value) {
  return json::toValue(value);
}

// An error result whose one text item is `message` exactly.
CallToolResult errResult(std::string message);

// ---------------------------------------------------------------------------------------------
// The handlers, one named function per tool (never a capturing coroutine lambda: GCC 12 frees
// its captures twice). Each takes the shared client, the call's context and its arguments.

using ClientPtr = std::shared_ptr<const platform::Client>;
// The output of a tool without an output record: any JSON value, or none.
using AnyValue = boost::json::value;
template <class Out>
using ToolOp = boost::asio::awaitable<ToolOutcome<Out>>;

// Provisioner tools.
ToolOp<platform::SandboxInfo> sandboxCreate(ClientPtr client, ContextPtr ctx,
                                            sandboxCreateArgs args);
ToolOp<AnyValue> sandboxList(ClientPtr client, ContextPtr ctx, sandboxListArgs args);
ToolOp<AnyValue> sandboxDelete(ClientPtr client, ContextPtr ctx, sandboxIDArgs args);
ToolOp<AnyValue> serviceList(ClientPtr client, ContextPtr ctx, serviceListArgs args);
ToolOp<platform::BindingResponse> serviceBind(ClientPtr client, ContextPtr ctx,
                                              serviceBindArgs args);
ToolOp<AnyValue> secretSet(ClientPtr client, ContextPtr ctx, secretSetArgs args);
ToolOp<AnyValue> secretList(ClientPtr client, ContextPtr ctx, sandboxIDOnlyArgs args);
ToolOp<platform::BuildResponse> build(ClientPtr client, ContextPtr ctx, sandboxIDOnlyArgs args);
ToolOp<platform::DeployResponse> deploy(ClientPtr client, ContextPtr ctx, deployArgs args);

// Runtime tools.
ToolOp<platform::ExecResult> commandRun(ClientPtr client, ContextPtr ctx, commandRunArgs args);
ToolOp<AnyValue> commandStart(ClientPtr client, ContextPtr ctx, commandStartArgs args);
ToolOp<AnyValue> commandLogs(ClientPtr client, ContextPtr ctx, commandLogsArgs args);
ToolOp<AnyValue> commandInterrupt(ClientPtr client, ContextPtr ctx, commandIDArgs args);
ToolOp<AnyValue> fileRead(ClientPtr client, ContextPtr ctx, fileReadArgs args);
ToolOp<AnyValue> fileWrite(ClientPtr client, ContextPtr ctx, fileWriteArgs args);
ToolOp<AnyValue> fileList(ClientPtr client, ContextPtr ctx, fileListArgs args);
ToolOp<AnyValue> fileSearch(ClientPtr client, ContextPtr ctx, fileSearchArgs args);
ToolOp<AnyValue> fileReplace(ClientPtr client, ContextPtr ctx, fileReplaceArgs args);
ToolOp<AnyValue> portWait(ClientPtr client, ContextPtr ctx, portWaitArgs args);
ToolOp<AnyValue> projectStart(ClientPtr client, ContextPtr ctx, projectStartArgs args);
ToolOp<AnyValue> projectStop(ClientPtr client, ContextPtr ctx, projectNameArgs args);
ToolOp<AnyValue> projectStartAll(ClientPtr client, ContextPtr ctx, sandboxURLOnlyArgs args);
ToolOp<AnyValue> projectList(ClientPtr client, ContextPtr ctx, sandboxURLOnlyArgs args);
ToolOp<AnyValue> projectLogs(ClientPtr client, ContextPtr ctx, projectNameArgs args);

// Stateful code execution.
ToolOp<platform::CodeExecResult> codeExec(ClientPtr client, ContextPtr ctx, codeExecArgs args);
ToolOp<AnyValue> codeClose(ClientPtr client, ContextPtr ctx, codeContextIDArgs args);

// ---------------------------------------------------------------------------------------------
// After a cancel (or the client's going away), what the call had started in the sandbox.

enum class AbandonedWork {
  shell_session,  // a command_run's command, in its shell session
  code_context,   // a code_exec's execution, in its kernel
};

// Asks the runtime to interrupt `work` of `id` in the sandbox at `sandbox_url`, and logs one
// line saying whether it did. Best effort: bounded in time, never an error for the caller.
boost::asio::awaitable<void> interruptAbandoned(ClientPtr client, std::string tool,
                                                AbandonedWork work, std::string sandbox_url,
                                                std::string id);

// ---------------------------------------------------------------------------------------------
// Outcome builders shared by the handler files.

// Success: `value` as the text and as the output value.
template <class Out>
ToolOutcome<Out> jsonOutcome(Out value) {
  CallToolResult result = jsonResult(value);
  // Too large to write: the value is not sent as structured content either.
  if (result.is_error) return ToolOutcome<Out>{std::move(result), std::nullopt, std::nullopt};
  return ToolOutcome<Out>{std::move(result), std::move(value), std::nullopt};
}

// Failure: the message as an error result, with `output` as the output value (none for the
// tools whose output is any value; the record as the client left it for the others).
template <class Out>
ToolOutcome<Out> errOutcome(std::string message, std::optional<Out> output = std::nullopt) {
  return ToolOutcome<Out>{errResult(std::move(message)), std::move(output), std::nullopt};
}

}  // namespace corvane::mcp
