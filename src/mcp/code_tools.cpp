// code_exec and code_close: Python run statefully in a kernel of the sandbox, with up to
// eight PNG or JPEG images of the result handed back as inline image content.

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "mcp/codeexec.hpp"
#include "mcp/deadline.hpp"
#include "mcp/tools.hpp"

namespace corvane::mcp {

// The runtime's own default when a call gives no timeout, as the argument's description says.
constexpr std::int64_t kCodeExecDefaultTimeout = 30;

ToolOp<platform::CodeExecResult> codeExec(ClientPtr client, ContextPtr ctx, codeExecArgs args) {
  if (args.sandbox_url.empty() || args.code.empty()) {
    co_return errOutcome<platform::CodeExecResult>("sandbox_url and code are required",
                                                   platform::CodeExecResult{});
  }
  std::string id = args.context_id.empty() ? newContextID() : args.context_id;
  // The context is created before every execution, new id or reused: the program keeps no
  // list of kernels, so it cannot tell which ids exist. A reused one is answered with an
  // "exists" refusal, which only means the kernel is already there.
  if (auto created = co_await client->CreateContext(ctx, args.sandbox_url, "", id); !created) {
    if (created.error().message().find("exists") == std::string::npos) {
      co_return errOutcome<platform::CodeExecResult>(created.error().message(),
                                                     platform::CodeExecResult{});
    }
  }
  const CallDeadline deadline(
      ctx, std::chrono::seconds(args.timeout > 0 ? args.timeout : kCodeExecDefaultTimeout));
  auto ran =
      co_await client->ExecCode(deadline.ctx(), args.sandbox_url, id, args.code, args.timeout);
  // The kernel goes on running the code, and its next execution would wait behind it.
  if (!ran && deadline.ctx() && deadline.ctx()->cancelled()) {
    co_await interruptAbandoned(client, "code_exec", AbandonedWork::code_context, args.sandbox_url,
                                id);
  }
  if (!ran && deadline.passed()) {
    co_return errOutcome<platform::CodeExecResult>(
        fmt::format("code execution timed out after {} s (its timeout of {} s and {} s for the "
                    "runtime's answer); the execution was interrupted",
                    deadline.total().count(), deadline.timeout().count(),
                    kToolDeadlineMargin.count()),
        std::move(ran.value()));
  }
  // A stream that broke off still carries what arrived before, and the model gets that too.
  if (!ran)
    co_return errOutcome<platform::CodeExecResult>(ran.error().message(), std::move(ran.value()));

  platform::CodeExecResult result = std::move(ran.value());
  result.ContextID = id;
  std::vector<RenderableImage> images = extractRenderableImages(result);
  // The images travel as content items, so the JSON carries placeholders instead of their
  // Base64 a second time; the content list is built here and stays as it is.
  CallToolResult content = jsonResult(result);
  if (content.is_error) {
    co_return ToolOutcome<platform::CodeExecResult>{std::move(content), std::nullopt, std::nullopt};
  }
  for (RenderableImage& image : images) {
    content.content.push_back(imageContent(std::move(image.data), std::move(image.mime_type)));
  }
  co_return ToolOutcome<platform::CodeExecResult>{std::move(content), std::move(result),
                                                  std::nullopt};
}

ToolOp<AnyValue> codeClose(ClientPtr client, ContextPtr ctx, codeContextIDArgs args) {
  // Whether closing an unknown context is an error is the runtime's to say.
  if (args.sandbox_url.empty() || args.context_id.empty()) {
    co_return errOutcome<AnyValue>("sandbox_url and context_id are required");
  }
  auto closed = co_await client->DeleteContext(ctx, args.sandbox_url, args.context_id);
  if (!closed) co_return errOutcome<AnyValue>(closed.error().message());
  co_return jsonOutcome<AnyValue>(sortedValue(*closed));
}

}  // namespace corvane::mcp
