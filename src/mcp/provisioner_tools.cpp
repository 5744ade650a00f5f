// The nine provisioner tools: sandboxes, the service catalog, bindings, environment variables,
// image builds and deployments.

#include <boost/json/object.hpp>

#include "log/log.hpp"
#include "mcp/tools.hpp"
#include "platform/create.hpp"

namespace corvane::mcp {

namespace {

constexpr std::string_view kSandboxIDRequired = "sandbox_id is required";

// A list the provisioner may have left out: absent is written as null, empty as [].
template <class T>
boost::json::value listValue(const std::optional<std::vector<T>>& list) {
  return json::toValue(list);
}

}  // namespace

ToolOp<platform::SandboxInfo> sandboxCreate(ClientPtr client, ContextPtr ctx,
                                            sandboxCreateArgs args) {
  // The description lets the model omit the id, but the schema requires it; an empty one is
  // refused here rather than sent for the provisioner to guess at.
  if (args.sandbox_id.empty()) {
    co_return errOutcome<platform::SandboxInfo>(std::string(kSandboxIDRequired),
                                                platform::SandboxInfo{});
  }
  auto created = co_await platform::createSandbox(*client, ctx, args.sandbox_id, args.ttl_seconds,
                                                  args.runtime_class);
  if (!created) {
    co_return errOutcome<platform::SandboxInfo>(created.error().message(), platform::SandboxInfo{});
  }
  // The hook's failure must not cost the model the sandbox: it exists either way, so the
  // failure is logged and the create still succeeds.
  if (created->hook_error) {
    LOG("sandbox_create: post-create hook: {}", created->hook_error->message());
  }
  co_return jsonOutcome(std::move(created->info));
}

ToolOp<AnyValue> sandboxList(ClientPtr client, ContextPtr ctx, sandboxListArgs args) {
  if (!args.sandbox_id.empty()) {
    auto info = co_await client->GetSandbox(ctx, args.sandbox_id);
    if (!info) co_return errOutcome<AnyValue>(info.error().message());
    co_return jsonOutcome<AnyValue>(json::toValue(*info));
  }
  auto list = co_await client->ListSandboxes(ctx);
  if (!list) co_return errOutcome<AnyValue>(list.error().message());
  co_return jsonOutcome<AnyValue>(boost::json::object{{"sandboxes", listValue(*list)}});
}

ToolOp<AnyValue> sandboxDelete(ClientPtr client, ContextPtr ctx, sandboxIDArgs args) {
  if (args.sandbox_id.empty()) co_return errOutcome<AnyValue>(std::string(kSandboxIDRequired));
  if (auto r = co_await client->DeleteSandbox(ctx, args.sandbox_id); !r) {
    co_return errOutcome<AnyValue>(r.error().message());
  }
  co_return jsonOutcome<AnyValue>(
      boost::json::object{{"ok", true}, {"sandbox_id", args.sandbox_id}});
}

ToolOp<AnyValue> serviceList(ClientPtr client, ContextPtr ctx, serviceListArgs args) {
  // Services are what the model almost always wants; the other kinds only on request. The
  // kind is passed on unchecked: the provisioner knows which kinds exist.
  std::string kind = args.kind.empty() ? "service" : args.kind;
  auto entries = co_await client->ListCatalog(ctx, kind);
  if (!entries) co_return errOutcome<AnyValue>(entries.error().message());
  co_return jsonOutcome<AnyValue>(
      boost::json::object{{"entries", listValue(*entries)}, {"kind", kind}});
}

ToolOp<platform::BindingResponse> serviceBind(ClientPtr client, ContextPtr ctx,
                                              serviceBindArgs args) {
  if (args.sandbox_id.empty() || args.service.empty()) {
    co_return errOutcome<platform::BindingResponse>("sandbox_id and service are both required",
                                                    platform::BindingResponse{});
  }
  auto bound = co_await client->BindService(ctx, args.sandbox_id, args.service, args.version);
  if (!bound)
    co_return errOutcome<platform::BindingResponse>(bound.error().message(),
                                                    platform::BindingResponse{});
  co_return jsonOutcome(std::move(*bound));
}

ToolOp<AnyValue> secretSet(ClientPtr client, ContextPtr ctx, secretSetArgs args) {
  // An empty value is a value. The name pattern and the refusal of secret-looking values are
  // the provisioner's; its refusal comes back as an ordinary error.
  if (args.sandbox_id.empty() || args.name.empty()) {
    co_return errOutcome<AnyValue>("sandbox_id and name are both required");
  }
  if (auto r = co_await client->SetSecret(ctx, args.sandbox_id, args.name, args.value, "mcp"); !r) {
    co_return errOutcome<AnyValue>(r.error().message());
  }
  // Text only, no structured output, and never the value: it must not travel back into the
  // model's context.
  co_return ToolOutcome<AnyValue>{
      jsonResult(boost::json::object{{"name", args.name}, {"ok", true}}), std::nullopt,
      std::nullopt};
}

ToolOp<AnyValue> secretList(ClientPtr client, ContextPtr ctx, sandboxIDOnlyArgs args) {
  if (args.sandbox_id.empty()) co_return errOutcome<AnyValue>(std::string(kSandboxIDRequired));
  auto names = co_await client->ListSecrets(ctx, args.sandbox_id);
  if (!names) co_return errOutcome<AnyValue>(names.error().message());
  co_return jsonOutcome<AnyValue>(boost::json::object{{"names", listValue(*names)}});
}

ToolOp<platform::BuildResponse> build(ClientPtr client, ContextPtr ctx, sandboxIDOnlyArgs args) {
  // No output value on failure: an empty BuildResponse would still have to carry the manifest
  // object its schema requires, and the error text says all there is.
  if (args.sandbox_id.empty())
    co_return errOutcome<platform::BuildResponse>(std::string(kSandboxIDRequired));
  auto built = co_await client->Build(ctx, args.sandbox_id);
  if (!built) co_return errOutcome<platform::BuildResponse>(built.error().message());
  co_return jsonOutcome(std::move(*built));
}

ToolOp<platform::DeployResponse> deploy(ClientPtr client, ContextPtr ctx, deployArgs args) {
  if (args.sandbox_id.empty()) {
    co_return errOutcome<platform::DeployResponse>(std::string(kSandboxIDRequired),
                                                   platform::DeployResponse{});
  }
  auto deployed = co_await client->Deploy(ctx, args.sandbox_id, args.cluster);
  if (!deployed)
    co_return errOutcome<platform::DeployResponse>(deployed.error().message(),
                                                   platform::DeployResponse{});
  co_return jsonOutcome(std::move(*deployed));
}

}  // namespace corvane::mcp
