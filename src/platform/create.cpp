/*
 * Creates a sandbox through the client, then runs the client's post-create hook, if set, on its
 * info. A failed create is returned as the error; a failed hook only fills hook_error, and the
 * sandbox is still returned.
 */
#include "platform/create.hpp"

#include <utility>

namespace corvane::platform {

boost::asio::awaitable<Result<Created>> createSandbox(const Client& client, ContextPtr ctx,
                                                      std::string sandbox_id,
                                                      std::int64_t ttl_seconds,
                                                      std::string runtime_class) {
  auto info = co_await client.CreateSandbox(ctx, std::move(sandbox_id), ttl_seconds,
                                            std::move(runtime_class));
  // With no sandbox made, the hook never runs.
  if (!info) co_return info.error();
  Created created{std::move(*info), std::nullopt};
  // The step runs inside the create, so the sandbox handed back already has its services.
  if (client.PostCreateHook) {
    // The hook gets the info that is returned.
    if (auto hooked = co_await client.PostCreateHook(ctx, created.info); !hooked) {
      created.hook_error = std::move(hooked.error());
    }
  }
  co_return created;
}

}  // namespace corvane::platform
