#include "transfer/copy.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/fs.hpp"
#include "text/quote.hpp"
#include "text/trim.hpp"
#include "transfer/script.hpp"

namespace corvane::transfer {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using ClientPtr = std::shared_ptr<const platform::Client>;

namespace {

// The runtime's budget for one command of the copy: a chunk, or a checksum of a large file.
constexpr double kCommandTimeout = 600;
// What the clean-up after a failure may take: it must not hold up the exit for long.
constexpr auto kCleanUpBudget = std::chrono::seconds(10);
// How long an interrupted copy waits for the step in flight before giving up on it.
constexpr auto kStepGrace = std::chrono::seconds(10);

constexpr std::string_view kWriteTools[] = {"base64", "sha256sum", "chmod", "mv",
                                            "rm",     "mkdir",     "ln"};
constexpr std::string_view kReadTools[] = {"base64", "sha256sum", "dd", "stat", "find"};

std::string randomTag() {
  unsigned char b[4];
  RAND_bytes(b, sizeof b);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

Error cancelledError() { return errorf("interrupted"); }

// Gives up on the step in flight once the grace after an interrupt has passed, unless the
// copy ended first (the timer is then cancelled, or gone).
asio::awaitable<void> abandonAfterGrace(std::weak_ptr<asio::steady_timer> grace, ContextPtr work) {
  auto timer = grace.lock();
  if (!timer) co_return;
  timer->expires_after(kStepGrace);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) work->cancel();
}

// The sandbox's shell, one session of the copy's own, so that its working directory is the
// sandbox's and nothing else waits behind it. An interrupt stops the copy between two steps:
// the step in flight (a chunk, a checksum) is let finish, for up to kStepGrace, so that
// nothing it writes can land after the clean-up has removed it. No step starts afterwards.
class Shell {
 public:
  Shell(ClientPtr client, ContextPtr ctx, std::string url)
      : client_(std::move(client)),
        ctx_(std::move(ctx)),
        work_(Context::make(ctx_->executor())),
        grace_(std::make_shared<asio::steady_timer>(ctx_->executor())),
        url_(std::move(url)),
        session_("corvane-cp-" + randomTag()),
        staging_(".corvane-cp-" + randomTag() + ".b64") {
    ctx_->onCancel([grace = std::weak_ptr(grace_), work = work_] {
      if (auto timer = grace.lock()) {
        asio::co_spawn(timer->get_executor(), abandonAfterGrace(grace, work), asio::detached);
      }
    });
  }
  ~Shell() { grace_->cancel(); }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // A chunk on its way in waits in `staging()`, written by the runtime's file API, and a short
  // command appends it: a shell reads a command a byte at a time, a megabyte of Base64 in
  // one takes seconds. The name is relative, so that the file API and the copy's shell, both
  // at the sandbox's working directory, agree on it; where they do not (the probe says),
  // chunks travel inside the command itself.
  const std::string& staging() const { return staging_; }
  bool staged() const { return staged_; }
  void setStaged(bool staged) const { staged_ = staged; }
  asio::awaitable<Result<void>> stage(std::string base64) const {
    if (ctx_->cancelled()) co_return cancelledError();
    auto w = co_await client_->WriteFile(work_, url_, staging_, std::move(base64), false);
    if (!w) co_return w.error();
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::string>> run(std::string script) const {
    if (ctx_->cancelled()) co_return cancelledError();
    const std::string no_dir;
    auto r =
        co_await client_->Exec(work_, url_, std::move(script), session_, no_dir, kCommandTimeout);
    if (!r) co_return r.error();
    if (r->Status != "completed") {
      co_return errorf("the sandbox's command ended {}", r->Status);
    }
    if (r->ExitCode != 0) {
      if (auto tool = missingTool(r->Output)) {
        co_return errorf("the sandbox has no {} (the copy needs it on the PATH)", *tool);
      }
      co_return errorf("{}", text::trimSpace(r->Output));
    }
    co_return okText(std::move(r->Output));
  }

  // After a failure: stops what the session still runs when the copy was interrupted, then
  // removes `path` (the temporary), each on a context of its own with a bounded budget.
  asio::awaitable<void> cleanUp(std::string path) const {
    auto ctx = Context::make(co_await asio::this_coro::executor);
    // Only a step given up on may still be running in the session.
    const bool interrupted = work_->cancelled();
    co_await (cleanUpSteps(ctx, interrupted, std::move(path)) || expire(ctx));
  }

  const ContextPtr& ctx() const { return ctx_; }

 private:
  asio::awaitable<void> cleanUpSteps(ContextPtr ctx, bool interrupted, std::string path) const {
    if (interrupted) (void)co_await client_->SessionInterrupt(ctx, url_, session_);
    if (staged_) {
      std::string cmd = removeAll(staging_);
      const std::string no_dir;
      (void)co_await client_->Exec(ctx, url_, std::move(cmd), session_, no_dir, kCommandTimeout);
    }
    if (!path.empty()) {
      std::string cmd = removeAll(path);
      const std::string no_dir;
      (void)co_await client_->Exec(ctx, url_, std::move(cmd), session_, no_dir, kCommandTimeout);
    }
  }
  static asio::awaitable<void> expire(ContextPtr ctx) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kCleanUpBudget);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) ctx->cancel();
  }

  ClientPtr client_;
  ContextPtr ctx_;   // the caller's: an interrupt
  ContextPtr work_;  // the steps': cancelled only once the grace has passed
  std::shared_ptr<asio::steady_timer> grace_;
  std::string url_;
  std::string session_;
  std::string staging_;
  mutable bool staged_ = false;
};

// A descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The name a source gives its copy inside a destination directory: never one that would
// climb out of it or name the directory itself.
Result<void> checkName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return errorf("cannot tell what to name the copy of {}: give the destination's full path",
                  text::quote(name));
  }
  return {};
}

// Progress over the whole copy.
struct Tally {
  ProgressFn fn;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  void add(std::uint64_t n) {
    done += n;
    if (fn) fn(done, total);
  }
};

// ---------------------------------------------------------------------------------------------
// Up

struct LocalEntry {
  enum class Type { directory, file, link } type;
  std::string rel;  // "" for the root
  unsigned mode = 0;
  std::uint64_t size = 0;
  std::string target;
};

Result<std::vector<LocalEntry>> walkLocal(const std::string& root) {
  std::vector<LocalEntry> out;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fs::osError("open", root, ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) return fs::osError("read", it->path().string(), ec.value());
    const auto& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fs::osError("lstat", p.string(), errno);
    LocalEntry e{LocalEntry::Type::file,
                 p.lexically_relative(root).string(),
                 st.st_mode & 07777,
                 static_cast<std::uint64_t>(st.st_size),
                 {}};
    if (S_ISDIR(st.st_mode)) {
      e.type = LocalEntry::Type::directory;
    } else if (S_ISLNK(st.st_mode)) {
      e.type = LocalEntry::Type::link;
      e.target = stdfs::read_symlink(p, ec).string();
      if (ec) return fs::osError("readlink", p.string(), ec.value());
    } else if (!S_ISREG(st.st_mode)) {
      return errorf("{}: not a regular file, directory or link", p.string());
    }
    out.push_back(std::move(e));
  }
  if (ec) return fs::osError("read", root, ec.value());
  return out;
}

// One local file into `dest` in the sandbox, which the caller has made empty. Checks the
// sandbox's copy against the bytes read, and that the source did not change meanwhile.
asio::awaitable<Result<std::string>> sendFile(const Shell& sh, std::string local, std::string dest,
                                              Tally& tally) {
  Fd in{::open(local.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) co_return fs::osError("open", local, errno);
  struct stat before {};
  if (::fstat(in.fd, &before) != 0) co_return fs::osError("stat", local, errno);
  Sha256 sum;
  std::string chunk(kChunkSize, '\0');
  while (true) {
    std::size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t n = ::read(in.fd, chunk.data() + got, chunk.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) co_return fs::osError("read", local, errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) break;
    const std::string_view piece(chunk.data(), got);
    sum.update(piece);
    if (sh.ctx()->cancelled()) co_return cancelledError();
    std::string encoded = base64Encode(piece);
    Result<std::string> sent = okText("");
    if (sh.staged()) {
      auto staged = co_await sh.stage(std::move(encoded));
      std::string cmd = appendStaged(sh.staging(), dest);
      if (staged) sent = co_await sh.run(std::move(cmd));
      if (!staged) sent = staged.error();
    } else {
      std::string cmd = appendChunk(dest, encoded);
      sent = co_await sh.run(std::move(cmd));
    }
    if (!sent) co_return wrapf(sent.error(), "write {} in the sandbox", dest);
    tally.add(got);
    if (got < chunk.size()) break;
  }
  struct stat after {};
  if (::fstat(in.fd, &after) != 0) co_return fs::osError("stat", local, errno);
  if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    co_return errorf("{} changed during the copy; nothing was replaced", local);
  }
  const std::string want = sum.hex();
  std::string sum_cmd = sha256Of(dest);
  auto got = co_await sh.run(std::move(sum_cmd));
  if (!got) co_return wrapf(got.error(), "checksum {} in the sandbox", dest);
  auto digest = parseDigest(*got);
  if (!digest) co_return wrapf(digest.error(), "checksum {} in the sandbox", dest);
  if (*digest != want) {
    co_return errorf("checksum mismatch: {} is {} here but {} in the sandbox", local, want,
                     *digest);
  }
  co_return okText(want);
}

// Where a source named `name` goes when the destination is `dest`, by what the sandbox holds
// there: into it when it is a directory, onto it otherwise.
asio::awaitable<Result<std::string>> remoteTarget(const Shell& sh, std::string dest,
                                                  std::string name, bool tree) {
  const std::string inside = joinPath(dest, name);
  const std::vector<std::string> paths{dest, inside};
  std::string nothing;
  auto staging = co_await sh.stage(std::move(nothing));
  sh.setStaged(bool(staging));  // removed at the end, whatever the probe says
  std::string cmd = checkTools(kWriteTools) + " && { " + probeKinds(paths) + "; " +
                    probeStaging(sh.staging()) + "; }";
  auto probed = co_await sh.run(std::move(cmd));
  if (!probed) co_return probed.error();
  sh.setStaged(staging && stagingWorks(*probed));
  auto kinds = parseKinds(*probed, 2);
  if (!kinds) co_return kinds.error();
  std::string target = dest;
  Kind kind = (*kinds)[0];
  if (kind == Kind::directory) {
    if (auto named = checkName(name); !named) co_return named.error();
    target = inside;
    kind = (*kinds)[1];
  }
  if (kind == Kind::no_parent)
    co_return errorf("{}: no such directory in the sandbox", parentDir(target));
  if (kind == Kind::directory && !tree)
    co_return errorf("{}: is a directory in the sandbox", target);
  if (kind != Kind::absent && tree) {
    co_return errorf("{} already exists in the sandbox; a tree is copied only where nothing is",
                     target);
  }
  co_return okText(target);
}

asio::awaitable<Result<Copied>> uploadFile(const Shell& sh, Request req, struct stat st) {
  std::string dest = sandboxPath(req.remote), name = baseName(req.local);
  auto target = co_await remoteTarget(sh, std::move(dest), std::move(name), false);
  if (!target) co_return target.error();
  const std::string tmp = tempBeside(*target, randomTag());
  std::string create_cmd = createEmpty(tmp);
  if (auto made = co_await sh.run(std::move(create_cmd)); !made) {
    co_return wrapf(made.error(), "create {} in the sandbox", tmp);
  }
  Tally tally{req.progress, static_cast<std::uint64_t>(st.st_size)};
  auto sent = co_await sendFile(sh, req.local, tmp, tally);
  if (sent) {
    std::string finish_cmd = finish(tmp, st.st_mode & 07777, *target);
    if (auto done = co_await sh.run(std::move(finish_cmd)); !done) {
      sent = wrapf(done.error(), "rename onto {} in the sandbox", *target);
    }
  }
  if (!sent) {
    co_await sh.cleanUp(tmp);
    co_return sh.ctx()->cancelled() ? cancelledError() : sent.error();
  }
  co_return Copied{*target, tally.done, 1, *sent};
}

asio::awaitable<Result<Copied>> uploadTreeInto(const Shell& sh, Request req, std::string root,
                                               std::vector<LocalEntry> entries, unsigned mode,
                                               Tally& tally) {
  std::vector<std::string> dirs{root};
  for (const auto& e : entries) {
    if (e.type == LocalEntry::Type::directory) dirs.push_back(joinPath(root, e.rel));
  }
  // In batches: a command line is bounded like any request.
  for (std::size_t i = 0; i < dirs.size();) {
    std::vector<std::string> batch;
    std::size_t bytes = 0;
    while (i < dirs.size() && (batch.empty() || bytes < kChunkSize / 2)) {
      bytes += dirs[i].size() + 4;
      batch.push_back(dirs[i++]);
    }
    std::string cmd = makeDirs(batch);
    if (auto made = co_await sh.run(std::move(cmd)); !made) co_return made.error();
  }
  Copied copied{};
  for (const auto& e : entries) {
    const std::string path = joinPath(root, e.rel);
    if (e.type == LocalEntry::Type::link) {
      std::string cmd = makeLink(e.target, path);
      if (auto l = co_await sh.run(std::move(cmd)); !l) co_return l.error();
    } else if (e.type == LocalEntry::Type::file) {
      std::string cmd = createEmpty(path);
      if (auto made = co_await sh.run(std::move(cmd)); !made) co_return made.error();
      std::string local = joinPath(req.local, e.rel);
      auto sent = co_await sendFile(sh, std::move(local), path, tally);
      if (!sent) co_return sent.error();
      std::string mode_cmd = setMode(path, e.mode);
      if (auto m = co_await sh.run(std::move(mode_cmd)); !m) co_return m.error();
      ++copied.files;
    }
  }
  // Deepest first, so that a directory without write permission is closed after its content.
  std::vector<const LocalEntry*> ordered;
  for (const auto& e : entries) {
    if (e.type == LocalEntry::Type::directory) ordered.push_back(&e);
  }
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->rel > b->rel; });
  for (const auto* e : ordered) {
    std::string cmd = setMode(joinPath(root, e->rel), e->mode);
    if (auto m = co_await sh.run(std::move(cmd)); !m) co_return m.error();
  }
  std::string root_cmd = setMode(root, mode);
  if (auto m = co_await sh.run(std::move(root_cmd)); !m) co_return m.error();
  copied.bytes = tally.done;
  co_return copied;
}

asio::awaitable<Result<Copied>> uploadTree(const Shell& sh, Request req, struct stat st) {
  auto entries = walkLocal(req.local);
  if (!entries) co_return entries.error();
  std::string dest = sandboxPath(req.remote), name = baseName(req.local);
  auto target = co_await remoteTarget(sh, std::move(dest), std::move(name), true);
  if (!target) co_return target.error();
  Tally tally{req.progress};
  for (const auto& e : *entries) {
    if (e.type == LocalEntry::Type::file) tally.total += e.size;
  }
  const std::string tmp = tempBeside(*target, randomTag());
  const unsigned root_mode = st.st_mode & 07777;
  auto copied = co_await uploadTreeInto(sh, req, tmp, std::move(*entries), root_mode, tally);
  if (copied) {
    std::string cmd = renameOnto(tmp, *target);
    if (auto moved = co_await sh.run(std::move(cmd)); !moved) copied = moved.error();
  }
  if (!copied) {
    co_await sh.cleanUp(tmp);
    co_return sh.ctx()->cancelled() ? cancelledError() : copied.error();
  }
  copied->path = *target;
  co_return copied;
}

// ---------------------------------------------------------------------------------------------
// Down

// A local file under construction: removed unless kept.
struct LocalTemp {
  std::string path;
  bool keep = false;
  bool tree = false;
  ~LocalTemp() {
    if (keep || path.empty()) return;
    std::error_code ignored;
    if (tree) {
      // Directories the copy closed must be opened again to be emptied.
      for (auto it = stdfs::recursive_directory_iterator(path, ignored);
           it != stdfs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
          ::chmod(it->path().c_str(), 0700);
        }
      }
      ::chmod(path.c_str(), 0700);
      stdfs::remove_all(path, ignored);
    } else {
      ::unlink(path.c_str());
    }
  }
};

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::osError("write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The sandbox's `remote` (a regular file of `size` bytes) into the open `fd`, checked.
asio::awaitable<Result<std::string>> receiveFile(const Shell& sh, std::string remote,
                                                 std::uint64_t size, int fd, std::string local,
                                                 Tally& tally) {
  Sha256 sum;
  const std::uint64_t chunks = chunkCount(size);
  for (std::uint64_t n = 0; n < chunks; ++n) {
    if (sh.ctx()->cancelled()) co_return cancelledError();
    std::string cmd = readChunk(remote, n);
    auto out = co_await sh.run(std::move(cmd));
    if (!out) co_return wrapf(out.error(), "read {} in the sandbox", remote);
    auto bytes = base64Decode(*out);
    if (!bytes) co_return wrapf(bytes.error(), "read {} in the sandbox", remote);
    sum.update(*bytes);
    if (auto w = writeAll(fd, *bytes, local); !w) co_return w.error();
    tally.add(bytes->size());
    // A file that shrank meanwhile: the checksum below says so.
    if (bytes->size() < kChunkSize) break;
  }
  const std::string got = sum.hex();
  std::string sum_cmd = sha256Of(remote);
  auto theirs = co_await sh.run(std::move(sum_cmd));
  if (!theirs) co_return wrapf(theirs.error(), "checksum {} in the sandbox", remote);
  auto digest = parseDigest(*theirs);
  if (!digest) co_return wrapf(digest.error(), "checksum {} in the sandbox", remote);
  if (*digest != got) {
    co_return errorf(
        "checksum mismatch: {} in the sandbox is {} but {} arrived (did it change during the "
        "copy?); nothing was replaced",
        remote, *digest, got);
  }
  if (::fsync(fd) != 0) co_return fs::osError("sync", local, errno);
  co_return okText(got);
}

// Where a source named `name` goes on this machine when the destination is `dest`.
Result<std::string> localTarget(const std::string& dest, const std::string& name, bool tree) {
  std::string target = dest;
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto named = checkName(name); !named) return named.error();
    target = joinPath(dest, name);
  }
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && tree) {
    return errorf("{} already exists; a tree is copied only where nothing is", target);
  }
  if (exists && S_ISDIR(st.st_mode)) return errorf("{}: is a directory", target);
  struct stat parent {};
  if (::stat(parentDir(target).c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) {
    return errorf("{}: no such directory", parentDir(target));
  }
  return okText(target);
}

asio::awaitable<Result<Copied>> downloadFile(const Shell& sh, Request req, Source src,
                                             std::string remote) {
  auto target = localTarget(req.local, baseName(remote), false);
  if (!target) co_return target.error();
  std::string pattern = tempBeside(*target, "XXXXXX");
  Fd out{::mkstemp(pattern.data())};
  if (out.fd < 0) co_return fs::osError("create", pattern, errno);
  LocalTemp tmp{pattern};
  Tally tally{req.progress, src.size};
  auto got = co_await receiveFile(sh, remote, src.size, out.fd, tmp.path, tally);
  if (!got) {
    if (sh.ctx()->cancelled()) {
      std::string nothing;
      co_await sh.cleanUp(std::move(nothing));
      co_return cancelledError();
    }
    co_return got.error();
  }
  if (::fchmod(out.fd, src.mode & 0777) != 0) co_return fs::osError("chmod", tmp.path, errno);
  if (auto r = fs::rename(tmp.path, *target); !r) co_return r.error();
  tmp.keep = true;
  co_return Copied{*target, tally.done, 1, *got};
}

asio::awaitable<Result<Copied>> downloadTreeInto(const Shell& sh, std::string remote,
                                                 std::string root, std::vector<Entry> entries,
                                                 Tally& tally) {
  Copied copied{};
  // The listing is the sandbox's to write: an entry goes only into a directory the copy made
  // itself, so that neither "../" nor an entry beneath a listed link can land outside `root`.
  std::unordered_set<std::string> made{""};
  for (const auto& e : entries) {
    const auto slash = e.path.rfind('/');
    const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
    const bool placed = made.contains(slash == std::string::npos ? "" : e.path.substr(0, slash));
    if (!placed || e.path.front() == '/' || name.empty() || name == "." || name == "..") {
      co_return errorf("unexpected tree listing from the sandbox");
    }
    const std::string path = joinPath(root, e.path);
    if (e.type == Entry::Type::directory) {
      if (::mkdir(path.c_str(), 0700) != 0) co_return fs::osError("mkdir", path, errno);
      made.insert(e.path);
    } else if (e.type == Entry::Type::link) {
      if (::symlink(e.target.c_str(), path.c_str()) != 0) {
        co_return fs::osError("symlink", path, errno);
      }
    } else if (e.type == Entry::Type::file) {
      Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
      if (out.fd < 0) co_return fs::osError("create", path, errno);
      std::string from = joinPath(remote, e.path);
      auto got = co_await receiveFile(sh, std::move(from), e.size, out.fd, path, tally);
      if (!got) co_return got.error();
      if (::fchmod(out.fd, e.mode & 0777) != 0) co_return fs::osError("chmod", path, errno);
      ++copied.files;
    } else {
      co_return errorf("{} in the sandbox: not a regular file, directory or link",
                       joinPath(remote, e.path));
    }
  }
  std::vector<const Entry*> dirs;
  for (const auto& e : entries) {
    if (e.type == Entry::Type::directory) dirs.push_back(&e);
  }
  std::sort(dirs.begin(), dirs.end(), [](auto* a, auto* b) { return a->path > b->path; });
  for (const auto* e : dirs) {
    const std::string path = joinPath(root, e->path);
    if (::chmod(path.c_str(), e->mode & 0777) != 0) co_return fs::osError("chmod", path, errno);
  }
  copied.bytes = tally.done;
  co_return copied;
}

asio::awaitable<Result<Copied>> downloadTree(const Shell& sh, Request req, Source src,
                                             std::string remote) {
  std::string list_cmd = listTree(remote);
  auto listed = co_await sh.run(std::move(list_cmd));
  if (!listed) co_return wrapf(listed.error(), "list {} in the sandbox", remote);
  auto entries = parseTree(*listed);
  if (!entries) co_return entries.error();
  // find lists a directory before what it holds.
  auto target = localTarget(req.local, baseName(remote), true);
  if (!target) co_return target.error();
  std::string pattern = tempBeside(*target, "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) co_return fs::osError("mkdir", pattern, errno);
  LocalTemp tmp{pattern, false, true};
  Tally tally{req.progress};
  for (const auto& e : *entries) {
    if (e.type == Entry::Type::file) tally.total += e.size;
  }
  auto copied = co_await downloadTreeInto(sh, remote, tmp.path, std::move(*entries), tally);
  if (!copied) {
    if (sh.ctx()->cancelled()) {
      std::string nothing;
      co_await sh.cleanUp(std::move(nothing));
      co_return cancelledError();
    }
    co_return copied.error();
  }
  if (::chmod(tmp.path.c_str(), src.mode & 0777) != 0) {
    co_return fs::osError("chmod", tmp.path, errno);
  }
  if (auto r = fs::rename(tmp.path, *target); !r) co_return r.error();
  tmp.keep = true;
  copied->path = *target;
  co_return copied;
}

}  // namespace

asio::awaitable<Result<Copied>> upload(ClientPtr client, ContextPtr ctx, Request req) {
  struct stat st {};
  if (::stat(req.local.c_str(), &st) != 0) co_return fs::osError("stat", req.local, errno);
  const bool tree = S_ISDIR(st.st_mode);
  if (tree && !req.recursive) {
    co_return errorf("{}: is a directory (use -r to copy a tree)", req.local);
  }
  if (!tree && !S_ISREG(st.st_mode)) co_return errorf("{}: not a regular file", req.local);
  const Shell sh(client, ctx, req.sandbox_url);
  Result<Copied> copied = errorf("no copy");
  if (tree) {
    copied = co_await uploadTree(sh, std::move(req), st);
  } else {
    copied = co_await uploadFile(sh, std::move(req), st);
  }
  // The staging file goes whichever way the copy ended (an interrupt before the temporary
  // existed included); removing it twice is harmless.
  if (sh.staged() && ctx->cancelled()) {
    std::string nothing;
    co_await sh.cleanUp(std::move(nothing));
  } else if (sh.staged()) {
    std::string cmd = removeAll(sh.staging());
    (void)co_await sh.run(std::move(cmd));
  }
  co_return copied;
}

asio::awaitable<Result<Copied>> download(ClientPtr client, ContextPtr ctx, Request req) {
  const Shell sh(client, ctx, req.sandbox_url);
  const std::string remote = sandboxPath(req.remote);
  std::string cmd = checkTools(kReadTools) + " && { " + probeSource(remote) + "; }";
  auto probed = co_await sh.run(std::move(cmd));
  if (!probed) co_return probed.error();
  auto src = parseSource(*probed);
  if (!src) co_return src.error();
  switch (src->type) {
    case Source::Type::absent:
      co_return errorf("{}: no such file or directory in the sandbox", req.remote);
    case Source::Type::other:
      co_return errorf("{}: not a regular file in the sandbox", req.remote);
    case Source::Type::directory:
      if (!req.recursive) {
        co_return errorf("{}: is a directory in the sandbox (use -r to copy a tree)", req.remote);
      }
      co_return co_await downloadTree(sh, std::move(req), *src, remote);
    case Source::Type::file:
      break;
  }
  co_return co_await downloadFile(sh, std::move(req), *src, remote);
}

}  // namespace corvane::transfer
