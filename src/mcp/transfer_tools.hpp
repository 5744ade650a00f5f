#pragma once
// `sandbox_upload` and `sandbox_download`: files moved between this machine and a sandbox by
// path, on the engine of `cp`, so that their content never passes through the model. They
// exist only when the user names the directories the AI may read from and write to
// (`stdio --allow-dir`); a local path is taken only when it resolves, links followed, inside
// one of them.

#include <memory>
#include <string>
#include <vector>

#include "mcp/protocol/registry.hpp"
#include "platform/client.hpp"

namespace corvane::mcp {

// Adds the two tools over `client`, allowed `dirs` (each already resolved: absolute, no link).
void RegisterTransfer(ToolRegistry& registry, std::shared_ptr<const platform::Client> client,
                      std::vector<std::string> dirs);

// `path` resolved as the tools resolve it (links followed; for a path that does not exist
// yet, its parent directory resolved and its name kept) when it lies inside one of `dirs`.
// Errors: "<path>: ...: the local path must resolve inside a directory allowed with
// --allow-dir (...)".
Result<std::string> allowedPath(const std::string& path, const std::vector<std::string>& dirs);

}  // namespace corvane::mcp
