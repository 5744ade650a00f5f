/*
 * Stores cluster-default bindings as one JSON file per service under the configuration directory,
 * and replays them into new sandboxes. The load, save, delete and list operations validate their
 * names with checkStoreName before a path is built, so they only reach files directly inside a
 * cluster's directory. listBinds builds on loadBind, and storedValues builds on listBinds across
 * every cluster directory to gather the plaintext values. applyClusterDefaults returns a hook
 * whose coroutine lists the cluster's bindings on each call and posts each one through
 * postBinding. It carries on past failures and reports the first one.
 */
#include "cli/binds.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/config.hpp"
#include "cli/names.hpp"
#include "fs/fs.hpp"
#include "log/log.hpp"
#include "text/quote.hpp"

namespace corvane::cli {
namespace {

// True only for the not-found condition; callers use it to treat an absent file or directory as
// "nothing stored" rather than as an error.
bool isMissing(const Error& e) {
  return e.is(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
}

// The cluster is checked first, so when both names are bad only the cluster's error is reported.
Result<void> checkNames(std::string_view cluster, std::string_view service) {
  if (auto r = checkStoreName("cluster", cluster); !r) return r;
  return checkStoreName("service", service);
}

// The parameters are taken by value, so the coroutine frame owns its copies after the hook's
// lambda has returned.
boost::asio::awaitable<Result<void>> applyDefaults(std::string cluster,
                                                   std::shared_ptr<const platform::Client> client,
                                                   platform::SandboxInfo info) {
  // Read afresh on every run, so bindings saved after the hook was built still apply. A listing
  // failure ends the run before anything is posted.
  auto binds = listBinds(cluster);
  if (!binds) co_return binds.error().wrap("list binds");
  // Only the first failed post becomes the result; later failures are logged and otherwise
  // dropped.
  std::optional<Error> first;
  int applied = 0;
  for (const auto& b : *binds) {
    platform::StoredBindingRequest body{b.Service, b.Env, b.Version};
    auto r = co_await postBinding(client, info.SandboxID, std::move(body));
    if (!r) {
      LOG("{}cluster-default bind {} → sandbox {} failed: {}", log::kPrefix, text::quote(b.Service),
          info.SandboxID, r.error());
      if (!first) first = r.error();
      continue;
    }
    ++applied;
  }
  // No summary line is logged when nothing was applied, for example when the cluster has no
  // bindings or every post failed.
  if (applied > 0) {
    LOG("{}applied {} cluster-default bind(s) to sandbox {}", log::kPrefix, applied,
        info.SandboxID);
  }
  // Example: with three bindings where the second post fails, applied is 2. That gives one failure
  // log, one summary line, and the second binding's error as the result.
  if (first) co_return *first;
  co_return Result<void>{};
}

}  // namespace

Result<void> checkStoreName(std::string_view what, std::string_view name) {
  // The view is built with length 2 so it holds both '/' and a NUL byte. A plain literal would
  // stop at the NUL and test only '/'.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return errorf(
        "invalid {} name {}: must be a plain file name (not empty, \".\" or \"..\", "
        "no \"/\")",
        what, text::quote(name));
  }
  return {};
}

std::string bindsDir(std::string_view cluster) {
  // An empty cluster yields an empty path, never the services directory itself.
  if (cluster.empty()) return "";
  return fs::joinPath({configDir(), "services", cluster});
}

// Neither name is validated here; callers check them first.
std::string bindFilePath(std::string_view cluster, std::string_view service) {
  return fs::joinPath({bindsDir(cluster), std::string(service) + ".json"});
}

Result<std::optional<StoredBind>> loadBind(std::string_view cluster, std::string_view service) {
  if (auto r = checkNames(cluster, service); !r) return r.error();
  const std::string path = bindFilePath(cluster, service);
  // Only the store writes these files, replacing what sits at the name; a link, a pipe or
  // another user's file there is refused rather than posted to a sandbox.
  auto text = fs::readOwnFile(path, fs::FinalLink::refuse);
  if (!text) {
    // A missing file is the ordinary "no binding" answer, not an error.
    if (isMissing(text.error())) return std::optional<StoredBind>();
    return text.error();
  }
  StoredBind b;
  // The path is added so the message names which file is damaged.
  if (auto r = json::unmarshal(*text, b); !r) return wrapf(r.error(), "parse {}", path);
  return std::optional<StoredBind>(std::move(b));
}

Result<void> saveBind(std::string_view cluster, const StoredBind& bind) {
  // Tested before checkNames so that an empty cluster gets the hint to pick one instead of the
  // generic invalid-name message.
  if (cluster.empty()) return Error("cluster is empty; " + runClusterUseFirst());
  if (bind.Service.empty()) return Error("service is required");
  if (auto r = checkNames(cluster, bind.Service); !r) return r;
  const std::string dir = bindsDir(cluster);
  if (auto r = fs::mkdirAll(dir, 0700); !r) return wrapf(r.error(), "mkdir {}", dir);
  // The values are often secrets: every directory on the way should be the owner's alone.
  warnIfOpenToOthers("configuration directory", configDir(), 0700);
  // dirName(dir) is <config dir>/services, so every level from the configuration directory down to
  // the file's directory is checked.
  warnIfOpenToOthers("bindings directory", fs::dirName(dir), 0700);
  warnIfOpenToOthers("bindings directory", dir, 0700);
  std::string bytes = json::marshalIndent(bind) + "\n";
  auto w = fs::writeFileAtomic(bindFilePath(cluster, bind.Service), bytes);
  if (!w) return w.error().error;
  return {};
}

Result<void> deleteBind(std::string_view cluster, std::string_view service) {
  if (auto r = checkNames(cluster, service); !r) return r;
  const std::string path = bindFilePath(cluster, service);
  // ENOENT is ignored so that removing a binding that was never stored succeeds. Any other errno
  // becomes an error naming the path.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fs::osError("remove", path, errno);
  return {};
}

Result<std::vector<StoredBind>> listBinds(std::string_view cluster) {
  if (auto r = checkStoreName("cluster", cluster); !r) return r.error();
  const std::string dir = bindsDir(cluster);
  std::vector<StoredBind> out;
  auto entries = fs::listDir(dir);
  if (!entries) {
    // A cluster that never had a binding saved has no directory, and it lists as empty.
    if (isMissing(entries.error())) return out;
    return entries.error();
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    // The size test skips a file named just ".json", which would give an empty service name. For
    // example, "db.json" yields "db".
    if (e.directory || e.name.size() <= 5 || !e.name.ends_with(".json")) continue;
    names.push_back(e.name.substr(0, e.name.size() - 5));
  }

  // Each name goes back through loadBind, so the same ownership refusal and parsing apply, and the
  // first failure ends the whole listing.
  for (const auto& service : names) {
    auto b = loadBind(cluster, service);
    if (!b) return b.error();
    if (!*b) continue;  // removed since the directory was read
    out.push_back(std::move(**b));
  }
  // Sorting by service makes the result independent of the order in which listDir returns entries.
  std::stable_sort(out.begin(), out.end(),
                   [](const StoredBind& a, const StoredBind& b) { return a.Service < b.Service; });
  return out;
}

std::string servicesDir() { return fs::joinPath({configDir(), "services"}); }

std::vector<secrets::Plain> storedValues() {
  std::vector<secrets::Plain> out;
  const std::string dir = servicesDir();
  auto entries = fs::listDir(dir);
  // Any failure, including a missing services directory, yields an empty list rather than an
  // error.
  if (!entries) return out;
  std::vector<std::string> clusters;
  for (const auto& e : *entries) {
    // Entries are filtered by name only. One that is not a usable cluster directory fails in
    // listBinds and is skipped below.
    if (checkStoreName("cluster", e.name)) clusters.push_back(e.name);
  }
  for (const auto& cluster : clusters) {
    auto binds = listBinds(cluster);
    if (!binds) continue;
    for (auto& b : *binds) {
      // Env is written as null when absent; such a binding contributes no values.
      if (!b.Env) continue;
      for (auto& [name, value] : *b.Env) out.push_back(secrets::Plain{name, value});
    }
  }
  return out;
}

boost::asio::awaitable<Result<void>> postBinding(std::shared_ptr<const platform::Client> client,
                                                 std::string sandbox_id,
                                                 platform::StoredBindingRequest body) {
  auto posted = co_await client->PostStoredBinding(nullptr, std::move(sandbox_id), std::move(body));
  if (posted) co_return Result<void>{};
  const platform::CallError& f = posted.error();
  // For a status failure the server's code and body form the message; for any other step the
  // underlying cause is returned unchanged.
  if (f.step == platform::CallError::Step::status) {
    co_return errorf("status={} body={}", f.status, f.body);
  }
  co_return f.cause;
}

platform::PostCreateHookFn applyClusterDefaults(std::string cluster,
                                                std::shared_ptr<const platform::Client> client) {
  // Not a coroutine itself: it hands back the named coroutine's awaitable, which holds copies
  // of everything it needs.
  // The posts are not given up with the tool call that created the sandbox (its context is
  // not consulted): a sandbox that exists gets its bindings.
  return [cluster = std::move(cluster), client = std::move(client)](ContextPtr,
                                                                    platform::SandboxInfo info) {
    // cluster and client are copied into every call, so the hook can run many times, and each run
    // owns its own copies. The context argument is ignored.
    return applyDefaults(cluster, client, std::move(info));
  };
}

}  // namespace corvane::cli
