// `cp`: a file or a tree between this machine and a sandbox, one way or the other. The copy
// itself is transfer/'s; this picks the direction, shows the progress bar and prints.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/die.hpp"
#include "cli/names.hpp"
#include "cli/sandbox_client.hpp"
#include "log/log.hpp"
#include "text/quote.hpp"
#include "transfer/copy.hpp"
#include "transfer/script.hpp"
#include "tunnel/connect.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

namespace {

// The status returned on cancellation: 128 plus SIGINT's 2, as shells report a process ended by
// Ctrl-C.
constexpr int kInterrupted = 130;
// How often the bar is redrawn at most.
constexpr auto kRedraw = std::chrono::milliseconds(100);

// The two halves of a "<sandbox>:<path>" word; `path` may be empty.
struct RemotePath {
  std::string sandbox;
  std::string path;
};

// "<sandbox>:<path>", when the word is one: a local path holding ":" is written "./a:b".
std::optional<RemotePath> remotePath(const std::string& word) {
  // Only the first colon splits, so the path may itself hold colons: "sb:a:b" gives sandbox "sb",
  // path "a:b" when "sb" passes isSandboxName. A leading colon (":x") keeps the word local.
  auto colon = word.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string sandbox = word.substr(0, colon);
  if (!tunnel::isSandboxName(sandbox)) return std::nullopt;
  return RemotePath{sandbox, word.substr(colon + 1)};
}

// upload is true for local to sandbox; cmdCp fills req, and copy adds sandbox_url and progress.
struct CopyPlan {
  bool upload = true;
  std::string sandbox;
  transfer::Request req;
};

// The bar on standard error, redrawn at most every kRedraw and at the end.
class Bar {
 public:
  // A frame is skipped when less than kRedraw has passed since the last one, unless done has
  // reached total, so the final frame is always drawn.
  void operator()(std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (done < total && now - last_ < kRedraw) return;
    last_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    // "\r\033[K" returns to column 0 and erases the line, so each frame overwrites the last.
    const std::string line = "\r\033[K" + transfer::progressLine(done, total, secs);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }
  // The line is erased only if something was drawn, so a run with no bar leaves standard error
  // alone.
  ~Bar() {
    if (drawn_) std::fwrite("\r\033[K", 1, 4, stderr);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
};

asio::awaitable<int> copy(ContextPtr ctx, ClientPtr client, CopyPlan plan) {
  auto info = co_await findSandbox(ctx, client, plan.sandbox);
  if (ctx->cancelled()) co_return kInterrupted;
  if (!info) {
    die("{}", info.error());
    co_return 1;
  }
  plan.req.sandbox_url = info->SandboxURL;
  // The Bar is shared because the progress callback captures it; the callback is installed only
  // when fd 2 is a terminal, so redirected output gets no escape codes.
  auto bar = std::make_shared<Bar>();
  if (isTerminal(2)) {
    plan.req.progress = [bar](std::uint64_t done, std::uint64_t total) { (*bar)(done, total); };
  }
  // A placeholder value; one of the two branches always overwrites it.
  Result<transfer::Copied> copied = errorf("no copy");
  if (plan.upload) {
    copied = co_await transfer::upload(client, ctx, plan.req);
  } else {
    copied = co_await transfer::download(client, ctx, plan.req);
  }
  // Dropping both references destroys the Bar here, so its line is erased before any message is
  // printed to the same stream.
  bar.reset();
  plan.req.progress = nullptr;
  // Cancellation is checked before the result, so an interrupted copy returns 130 even if the
  // transfer also failed.
  if (ctx->cancelled()) {
    die("cp: interrupted; nothing was replaced");
    co_return kInterrupted;
  }
  if (!copied) {
    die("cp: {}", copied.error());
    co_return 1;
  }
  co_return 0;
}

int cpUsage() {
  die("{} [-r] SRC DST   (exactly one of them <sandbox>:<path>)", command("cp"));
  return 2;
}

}  // namespace

// Flags count anywhere until "--"; after it, every word is a path, so "cp -- -f sb:" copies a file
// named "-f". A lone "-" is a word, since a flag needs at least two characters.
int cmdCp(Args args) {
  bool recursive = false;
  std::vector<std::string> words;
  bool flags_over = false;
  for (const auto& a : args) {
    if (!flags_over && (a == "-r" || a == "-R" || a == "--recursive")) {
      recursive = true;
    } else if (!flags_over && a == "--") {
      flags_over = true;
    } else if (!flags_over && a.size() > 1 && a.front() == '-') {
      die("cp: unknown flag {}", text::quote(a));
      return cpUsage();
    } else {
      words.push_back(a);
    }
  }
  if (words.size() != 2) return cpUsage();
  auto src = remotePath(words[0]);
  auto dst = remotePath(words[1]);
  // Both remote ("a:x b:y") or both local is a usage error.
  if (src.has_value() == dst.has_value()) {
    die("cp: exactly one of {} and {} must be <sandbox>:<path>", text::quote(words[0]),
        text::quote(words[1]));
    return 2;
  }
  CopyPlan plan;
  // The remote side decides direction: "cp ./f sb:/tmp" uploads "./f" to "/tmp", and "cp
  // sb:log.txt ." downloads into ".".
  plan.upload = dst.has_value();
  const RemotePath& remote = plan.upload ? *dst : *src;
  plan.sandbox = remote.sandbox;
  plan.req.local = plan.upload ? words[0] : words[1];
  // "sb:" alone is the sandbox's working directory.
  plan.req.remote = remote.path.empty() ? "." : remote.path;
  plan.req.recursive = recursive;
  // An empty local word ("") is refused before any connection is made.
  if (plan.req.local.empty()) return cpUsage();
  // The plan is captured by value, so the coroutine keeps its own copy after cmdCp's locals are
  // gone.
  return runWithClient([plan](ContextPtr ctx, ClientPtr c) { return copy(ctx, c, plan); });
}

}  // namespace corvane::cli
