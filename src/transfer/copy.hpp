#pragma once
// Copies between this machine and a sandbox, one way or the other, through the runtime's shell
// alone (script.hpp says what runs there). Memory stays within a few chunks whatever the
// size; every file is checked end to end with SHA-256; the destination, on either side, is
// written under a temporary name beside it and renamed at the end, so that a failed or
// interrupted copy leaves the old file, or nothing, where the new one would have gone. The
// `cp` command and the upload and download tools share it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "context/context.hpp"
#include "error/error.hpp"
#include "platform/client.hpp"

namespace corvane::transfer {

// Told after each chunk: bytes copied so far, and the bytes the whole copy moves.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Request {
  std::string sandbox_url;  // the runtime the sandbox side is reached at
  std::string local;        // a path on this machine
  std::string remote;       // a path in the sandbox (relative ones under its working directory)
  bool recursive = false;   // a directory source copies its tree; without it, it is an error
  ProgressFn progress;      // may be empty
};

struct Copied {
  std::string path;         // where the copy ended up (inside a destination directory, if one)
  std::uint64_t bytes = 0;  // file content moved
  std::uint64_t files = 0;  // regular files
  std::string sha256;       // of the one file copied; empty for a tree
};

// `local` into the sandbox at `remote`. Errors say what failed and where, in the terms of the
// side that failed ("no such file or directory", "missing-tool" named as "the sandbox has no
// <tool>", a checksum mismatch, "changed during the copy").
boost::asio::awaitable<Result<Copied>> upload(std::shared_ptr<const platform::Client> client,
                                              ContextPtr ctx, Request req);
// `remote` in the sandbox to `local`.
boost::asio::awaitable<Result<Copied>> download(std::shared_ptr<const platform::Client> client,
                                                ContextPtr ctx, Request req);

}  // namespace corvane::transfer
