#pragma once
// A sandbox made the way the program makes every sandbox, for the `sandbox_create` tool and
// `sandbox create` alike: the provisioner's create, then the client's post-create step (the
// cluster's stored bindings), whose failure does not cost the caller the sandbox.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "context/context.hpp"
#include "error/error.hpp"
#include "platform/client.hpp"
#include "platform/records.hpp"

namespace corvane::platform {

struct Created {
  SandboxInfo info;
  std::optional<Error> hook_error;  // the post-create step's failure; the sandbox exists
};

// An empty `sandbox_id` leaves the naming to the provisioner; a `ttl_seconds` of 0 and an
// empty `runtime_class` leave its defaults.
boost::asio::awaitable<Result<Created>> createSandbox(const Client& client, ContextPtr ctx,
                                                      std::string sandbox_id,
                                                      std::int64_t ttl_seconds,
                                                      std::string runtime_class);

}  // namespace corvane::platform
