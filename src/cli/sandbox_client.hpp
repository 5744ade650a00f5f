#pragma once
// The run of a terminal command that makes several platform requests (`sandbox`, `exec`,
// `cp`): the configuration loaded and checked, one supervised tunnel session (re-dialled if it
// drops, as `stdio`'s is), the platform client over it with the cluster's stored bindings as
// its post-create step, and the first Ctrl-C cancelling the command's context.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "context/context.hpp"
#include "error/error.hpp"
#include "platform/client.hpp"
#include "platform/records.hpp"

namespace corvane::cli {

using ClientPtr = std::shared_ptr<const platform::Client>;
// The command's work once the client is up; returns the exit status.
using ClientWork = std::function<boost::asio::awaitable<int>(ContextPtr, ClientPtr)>;

// Loads the configuration, opens the tunnel and runs `work`; every failure before `work` is
// told through `die` and gives 1. Returns `work`'s status.
int runWithClient(ClientWork work);

// The sandbox `id` as the provisioner describes it, its failure worded "sandbox <id>: ...".
boost::asio::awaitable<Result<platform::SandboxInfo>> findSandbox(ContextPtr ctx, ClientPtr client,
                                                                  std::string id);

// Whether a descriptor is a terminal.
bool isTerminal(int fd);

}  // namespace corvane::cli
