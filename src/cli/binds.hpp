#pragma once
// Cluster-default bindings: "wire catalog service S, with these values, into every new sandbox
// of cluster C", kept on the laptop as one JSON file per service under
// <config dir>/services/<cluster>/<service>.json (directories 0700, files 0600, since the
// values are often secrets). `service bind` writes them; `stdio` applies them to each sandbox
// it creates through the hook that applyClusterDefaults builds.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "context/context.hpp"
#include "error/error.hpp"
#include "json/json.hpp"
#include "platform/client.hpp"
#include "platform/records.hpp"
#include "secrets/known.hpp"

namespace corvane::cli {

struct StoredBind {
  std::string Service;
  std::string Version;
  // Written even when absent (as null); the values the user supplied, by variable name.
  std::optional<std::map<std::string, std::string>> Env;

  static constexpr std::string_view jsonName = "StoredBind";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("service", &StoredBind::Service),
        json::field("version", &StoredBind::Version, json::omitEmpty),
        json::field("env", &StoredBind::Env),
    };
  }
};

// <config dir>/services/<cluster>; "" for an empty cluster name.
std::string bindsDir(std::string_view cluster);
// bindsDir(cluster)/<service>.json.
std::string bindFilePath(std::string_view cluster, std::string_view service);

// Cluster and service names become path elements, so only plain file names are accepted: not
// empty, no "/" or NUL, not "." or "..". Every store operation checks both before touching
// the disk. Error: `invalid cluster name "a/b": must be a plain file name (...)`.
Result<void> checkStoreName(std::string_view what, std::string_view name);

// The stored binding, none when no file exists, or an error: the file system's, the refusal
// of a file that is not the user's own small regular file (fs::readOwnFile, no final link),
// or "parse <path>: <reason>".
Result<std::optional<StoredBind>> loadBind(std::string_view cluster, std::string_view service);
// Writes the binding atomically, replacing one stored for the same service. Errors in order:
// "cluster is empty; run `zeq cluster use <name>` first", "service is required",
// "mkdir <dir>: ...", then the write or rename error.
Result<void> saveBind(std::string_view cluster, const StoredBind& bind);
// Removes the binding; one that was never stored is no error.
Result<void> deleteBind(std::string_view cluster, std::string_view service);
// Every binding of the cluster, sorted by service name; none when the cluster has no
// directory. One damaged file fails the whole listing.
Result<std::vector<StoredBind>> listBinds(std::string_view cluster);

// Every value stored in any cluster's bindings, named by its variable: the plaintext secrets
// `stdio` masks. A cluster whose listing fails is skipped.
std::vector<secrets::Plain> storedValues();
// <config dir>/services, whose changes storedValues() follows.
std::string servicesDir();

// Posts `body` to the sandbox's bindings endpoint through `client`. Only status 200 is
// success; any other reads "status=<code> body=<text>".
boost::asio::awaitable<Result<void>> postBinding(std::shared_ptr<const platform::Client> client,
                                                 std::string sandbox_id,
                                                 platform::StoredBindingRequest body);

// The hook `stdio` runs after each sandbox it creates: posts every binding stored for
// `cluster` (read afresh on each call) to the new sandbox through `client`, logging each
// failure and the count applied, and returns the first failure.
platform::PostCreateHookFn applyClusterDefaults(std::string cluster,
                                                std::shared_ptr<const platform::Client> client);

}  // namespace corvane::cli
