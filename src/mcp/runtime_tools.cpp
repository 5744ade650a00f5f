// The fifteen runtime tools: shell commands, background commands, files, port readiness and
// managed projects inside one sandbox. Except for command_run and command_logs, each passes
// the runtime's answer through unread: its fields are the runtime's contract with the model.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "log/log.hpp"
#include "mcp/deadline.hpp"
#include "mcp/tools.hpp"

namespace corvane::mcp {

namespace {

// The runtime's object as the result; its failure as the error text.
ToolOutcome<AnyValue> passThrough(Result<platform::RuntimeObject> answer) {
  if (!answer) return errOutcome<AnyValue>(answer.error().message());
  return jsonOutcome<AnyValue>(sortedValue(*answer));
}

ToolOutcome<AnyValue> refuse(std::string_view message) {
  return errOutcome<AnyValue>(std::string(message));
}

constexpr std::string_view kURLAndCommand = "sandbox_url and command are required";
constexpr std::string_view kURLAndFile = "sandbox_url and file are required";
constexpr std::string_view kURLAndName = "sandbox_url and name are required";
constexpr std::string_view kURL = "sandbox_url is required";

// The runtime's own default when a call gives no timeout, as the argument's description says.
constexpr double kCommandRunDefaultTimeout = 120;

}  // namespace

ToolOp<platform::ExecResult> commandRun(ClientPtr client, ContextPtr ctx, commandRunArgs args) {
  if (args.sandbox_url.empty() || args.command.empty()) {
    co_return errOutcome<platform::ExecResult>(std::string(kURLAndCommand), platform::ExecResult{});
  }
  // The timeout is the runtime's budget: an expired one comes back as an ordinary result whose
  // status says so. Our deadline lies a margin beyond it, for a runtime that never answers.
  const double timeout = std::min(args.timeout > 0 ? args.timeout : kCommandRunDefaultTimeout,
                                  static_cast<double>(kLongestToolTimeout.count()));
  const CallDeadline deadline(ctx,
                              std::chrono::seconds(static_cast<std::int64_t>(std::ceil(timeout))));
  auto ran = co_await client->Exec(deadline.ctx(), args.sandbox_url, args.command, args.session_id,
                                   args.exec_dir, args.timeout);
  if (!ran && deadline.ctx() && deadline.ctx()->cancelled()) {
    // The command goes on in its session, and the session's next command would wait behind
    // it. A call without a session ran in a fresh one nobody else can name, which only its
    // timeout ends.
    if (!args.session_id.empty()) {
      co_await interruptAbandoned(client, "command_run", AbandonedWork::shell_session,
                                  args.sandbox_url, args.session_id);
    } else {
      LOG("command_run cancelled: its command ran in a session of its own, left to its timeout");
    }
  }
  if (!ran && deadline.passed()) {
    co_return errOutcome<platform::ExecResult>(
        fmt::format("command timed out after {} s (its timeout of {} s and {} s for the "
                    "runtime's answer)",
                    deadline.total().count(), deadline.timeout().count(),
                    kToolDeadlineMargin.count()),
        std::move(ran.value()));
  }
  // A command the runtime refused still has its record, which the model gets beside the text.
  if (!ran)
    co_return errOutcome<platform::ExecResult>(ran.error().message(), std::move(ran.value()));
  co_return jsonOutcome(std::move(ran.value()));
}

ToolOp<AnyValue> commandStart(ClientPtr client, ContextPtr ctx, commandStartArgs args) {
  if (args.sandbox_url.empty() || args.command.empty()) co_return refuse(kURLAndCommand);
  auto answer = co_await client->BgStart(ctx, args.sandbox_url, args.command, args.exec_dir,
                                         std::move(args.env));
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> commandLogs(ClientPtr client, ContextPtr ctx, commandLogsArgs args) {
  if (args.sandbox_url.empty()) co_return refuse(kURL);
  if (args.id.empty()) {
    auto listed = co_await client->BgList(ctx, args.sandbox_url);
    co_return passThrough(std::move(listed));
  }
  // Status first: a command the runtime does not know has no logs worth asking for.
  auto status = co_await client->BgStatus(ctx, args.sandbox_url, args.id);
  if (!status) co_return errOutcome<AnyValue>(status.error().message());
  // The cursor goes out even at 0: the model tails by passing back what the last call gave.
  auto logs = co_await client->BgLogs(ctx, args.sandbox_url, args.id, args.cursor);
  if (!logs) co_return errOutcome<AnyValue>(logs.error().message());
  co_return jsonOutcome<AnyValue>(
      boost::json::object{{"logs", sortedValue(*logs)}, {"status", sortedValue(*status)}});
}

ToolOp<AnyValue> commandInterrupt(ClientPtr client, ContextPtr ctx, commandIDArgs args) {
  if (args.sandbox_url.empty() || args.id.empty()) {
    co_return refuse("sandbox_url and id are required");
  }
  auto answer = co_await client->BgInterrupt(ctx, args.sandbox_url, args.id);
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> fileRead(ClientPtr client, ContextPtr ctx, fileReadArgs args) {
  if (args.sandbox_url.empty() || args.file.empty()) co_return refuse(kURLAndFile);
  auto answer =
      co_await client->ReadFile(ctx, args.sandbox_url, args.file, args.start_line, args.end_line);
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> fileWrite(ClientPtr client, ContextPtr ctx, fileWriteArgs args) {
  // Empty content is an empty file, and is sent as such.
  if (args.sandbox_url.empty() || args.file.empty()) co_return refuse(kURLAndFile);
  auto answer = co_await client->WriteFile(ctx, args.sandbox_url, args.file,
                                           std::move(args.content), args.append);
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> fileList(ClientPtr client, ContextPtr ctx, fileListArgs args) {
  if (args.sandbox_url.empty() || args.path.empty()) {
    co_return refuse("sandbox_url and path are required");
  }
  // A glob turns the listing into a find, whose request carries only the path and the glob.
  if (!args.glob.empty()) {
    auto answer = co_await client->FindFiles(ctx, args.sandbox_url, args.path, args.glob);
    co_return passThrough(std::move(answer));
  }
  auto answer = co_await client->ListFiles(ctx, args.sandbox_url, args.path, args.recursive);
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> fileSearch(ClientPtr client, ContextPtr ctx, fileSearchArgs args) {
  if (args.sandbox_url.empty() || args.file.empty() || args.regex.empty()) {
    co_return refuse("sandbox_url, file, and regex are required");
  }
  auto answer = co_await client->SearchInFile(ctx, args.sandbox_url, args.file, args.regex);
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> fileReplace(ClientPtr client, ContextPtr ctx, fileReplaceArgs args) {
  // What an empty old_str means is the runtime's to decide; both strings go as they are.
  if (args.sandbox_url.empty() || args.file.empty()) co_return refuse(kURLAndFile);
  auto answer = co_await client->ReplaceInFile(ctx, args.sandbox_url, args.file,
                                               std::move(args.old_str), std::move(args.new_str));
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> portWait(ClientPtr client, ContextPtr ctx, portWaitArgs args) {
  if (args.sandbox_url.empty() || args.port == 0) {
    co_return refuse("sandbox_url and port are required");
  }
  // The runtime does the waiting, for as long as the timeout it is given (its own default
  // when none); the call lasts as long as it does.
  auto answer = co_await client->PortWait(
      ctx, args.sandbox_url, platform::PortWaitRequest{args.port, args.timeout_seconds});
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> projectStart(ClientPtr client, ContextPtr ctx, projectStartArgs args) {
  if (args.sandbox_url.empty() || args.name.empty()) co_return refuse(kURLAndName);
  if (args.restart) {
    auto answer = co_await client->ProjectRestart(ctx, args.sandbox_url, args.name);
    co_return passThrough(std::move(answer));
  }
  auto answer = co_await client->ProjectStart(ctx, args.sandbox_url, args.name);
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> projectStop(ClientPtr client, ContextPtr ctx, projectNameArgs args) {
  if (args.sandbox_url.empty() || args.name.empty()) co_return refuse(kURLAndName);
  auto answer = co_await client->ProjectStop(ctx, args.sandbox_url, args.name);
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> projectStartAll(ClientPtr client, ContextPtr ctx, sandboxURLOnlyArgs args) {
  if (args.sandbox_url.empty()) co_return refuse(kURL);
  auto answer = co_await client->ProjectStartAll(ctx, args.sandbox_url);
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> projectList(ClientPtr client, ContextPtr ctx, sandboxURLOnlyArgs args) {
  if (args.sandbox_url.empty()) co_return refuse(kURL);
  auto answer = co_await client->ProjectList(ctx, args.sandbox_url);
  co_return passThrough(std::move(answer));
}

ToolOp<AnyValue> projectLogs(ClientPtr client, ContextPtr ctx, projectNameArgs args) {
  if (args.sandbox_url.empty() || args.name.empty()) co_return refuse(kURLAndName);
  auto answer = co_await client->ProjectLogs(ctx, args.sandbox_url, args.name);
  co_return passThrough(std::move(answer));
}

}  // namespace corvane::mcp
