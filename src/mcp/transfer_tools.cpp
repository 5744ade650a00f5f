/*
 * Registers two tools, upload and download, that copy files between this machine and a sandbox by
 * path through transfer::upload and transfer::download. A call's arguments are decoded into
 * transferArgs and checked for the three required strings. The local path is then accepted only
 * once allowedPath finds it, resolved with links followed, inside one of the allowed directories.
 * The copy's path, size, hash and file count come back as a JSON object. BoundTransfer carries the
 * client, the allowed directories and the direction into each registered handler.
 */
#include "mcp/transfer_tools.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "fs/fs.hpp"
#include "mcp/tools.hpp"
#include "transfer/copy.hpp"
#include "transfer/script.hpp"

namespace corvane::mcp {

namespace {

// The arguments both tools share. jsonFields pairs each member with its JSON key and the text the
// tool's schema shows for it; only recursive carries json::omitEmpty.
struct transferArgs {
  std::string sandbox_url;
  std::string local_path;
  std::string sandbox_path;
  bool recursive = false;

  static constexpr std::string_view jsonName = "transferArgs";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_url", &transferArgs::sandbox_url,
                    "the http(s) URL of the sandbox runtime"),
        json::field("local_path", &transferArgs::local_path,
                    "path on the user's machine, inside a directory the user allowed"),
        json::field("sandbox_path", &transferArgs::sandbox_path,
                    "path in the sandbox (relative: under /workspace)"),
        json::field("recursive", &transferArgs::recursive, json::omitEmpty,
                    "copy a directory tree (files, directories, symlinks, modes)"),
    };
  }
};

constexpr std::string_view kUploadDescription =
    "Copy a file (or, with recursive, a directory tree) from the user's machine into the "
    "sandbox, by path: the bytes never pass through you, any size, binary-safe, checked with "
    "SHA-256 and written atomically. Only paths inside the directories the user allowed. "
    "Returns `path` (where it landed), `size` (bytes), `sha256` (of a single file), `files`.";
constexpr std::string_view kDownloadDescription =
    "Copy a file (or, with recursive, a directory tree) from the sandbox to the user's machine, "
    "by path: the bytes never pass through you, any size, binary-safe, checked with SHA-256 and "
    "written atomically. Only paths inside the directories the user allowed. Returns `path`, "
    "`size`, `sha256` (of a single file), `files`.";

// Returns the canonical absolute path with every link followed, or an empty string whenever
// realpath fails, for instance on a path that does not exist yet. Callers read empty as "could not
// be resolved".
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// Compares by whole path components. With dir "/home/a", both "/home/a" and "/home/a/x" are
// inside, but "/home/ab" is not, because the prefix tested is "/home/a/". The root "/" serves as
// its own prefix, so it does not become "//".
bool inside(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  const std::string prefix = dir == "/" ? dir : dir + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

struct Transfer {
  ClientPtr client;
  std::vector<std::string> dirs;
  bool upload;
};

// Transfer and the arguments are taken by value, so the coroutine frame keeps its own client
// pointer and directory list for as long as the copy runs.
ToolOp<AnyValue> runTransfer(Transfer t, ContextPtr ctx, transferArgs args) {
  if (args.sandbox_url.empty() || args.local_path.empty() || args.sandbox_path.empty()) {
    co_return errOutcome<AnyValue>("sandbox_url, local_path and sandbox_path are required");
  }
  // The local path is checked before anything is sent, and the request carries the resolved path
  // rather than the one the caller typed.
  auto local = allowedPath(args.local_path, t.dirs);
  if (!local) co_return errOutcome<AnyValue>(local.error().message());
  transfer::Request req{args.sandbox_url, *local, args.sandbox_path, args.recursive, nullptr};
  // A placeholder error that one of the two branches below always overwrites.
  Result<transfer::Copied> copied = errorf("no copy");
  if (t.upload) {
    copied = co_await transfer::upload(t.client, ctx, std::move(req));
  } else {
    copied = co_await transfer::download(t.client, ctx, std::move(req));
  }
  if (!copied) co_return errOutcome<AnyValue>(copied.error().message());
  // All four members are always present, whatever the copy filled in.
  co_return jsonOutcome<AnyValue>(boost::json::object{
      {"path", copied->path},
      {"size", copied->bytes},
      {"sha256", copied->sha256},
      {"files", copied->files},
  });
}

// The handler kept by the registry. It ignores the raw request and forwards the context and the
// decoded arguments, copying t so that each call's coroutine owns its Transfer.
struct BoundTransfer {
  Transfer t;
  ToolOp<AnyValue> operator()(ContextPtr ctx, const CallToolRequest&, transferArgs args) const {
    return runTransfer(t, std::move(ctx), std::move(args));
  }
};

}  // namespace

Result<std::string> allowedPath(const std::string& path, const std::vector<std::string>& dirs) {
  // A path that exists is resolved whole; one that does not yet by its directory.
  std::string real = resolved(path);
  if (real.empty()) {
    // In the fallback, a name of ".", ".." or "/" is refused, since joining it to the parent would
    // name the parent, the grandparent or the root rather than a new entry. For example, a missing
    // "/home/a/new.txt" whose parent "/home/a" resolves becomes "/home/a/new.txt".
    const std::string name = transfer::baseName(path);
    const std::string parent = resolved(transfer::parentDir(path));
    if (!parent.empty() && name != "." && name != ".." && name != "/") {
      real = transfer::joinPath(parent, name);
    }
  }
  // The dirs are expected to be resolved already, so both sides compare as canonical paths; a path
  // that could not be resolved matches none of them.
  for (const auto& d : dirs) {
    if (!real.empty() && inside(real, d)) return transfer::okText(real);
  }
  // Joins the allowed directories for the message: "/a" and "/b" give "/a, /b".
  std::string allowed;
  for (const auto& d : dirs) allowed += (allowed.empty() ? "" : ", ") + d;
  // The "(resolves to ...)" part appears only when resolution produced a path that differs from
  // the one given.
  return errorf(
      "{}{}: the local path must resolve inside a directory allowed with --allow-dir ({}); "
      "nothing was copied",
      path, real.empty() || real == path ? "" : " (resolves to " + real + ")", allowed);
}

// Both tools take the same arguments and share the client, and each gets its own copy of dirs;
// only the upload flag differs between them.
void RegisterTransfer(ToolRegistry& registry, std::shared_ptr<const platform::Client> client,
                      std::vector<std::string> dirs) {
  registry.addTool<transferArgs, AnyValue>("sandbox_upload", std::string(kUploadDescription),
                                           BoundTransfer{{client, dirs, true}});
  registry.addTool<transferArgs, AnyValue>("sandbox_download", std::string(kDownloadDescription),
                                           BoundTransfer{{client, dirs, false}});
}

}  // namespace corvane::mcp
