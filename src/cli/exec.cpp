// `exec`: one command in a sandbox from the terminal, its output printed and its exit status
// handed on.

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/die.hpp"
#include "cli/flags.hpp"
#include "cli/names.hpp"
#include "cli/sandbox_client.hpp"
#include "log/log.hpp"
#include "mcp/tools.hpp"
#include "text/escape.hpp"
#include "text/shell_quote.hpp"

namespace corvane::cli {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long a command runs before the terminal is told it still does.
constexpr auto kQuietFor = std::chrono::seconds(2);

// The status of a command the runtime gave up on at its timeout, as timeout(1) has it.
constexpr int kTimedOut = 124;
constexpr int kInterrupted = 130;

struct ExecPlan {
  std::string sandbox;
  std::string line;
  std::string dir;
  std::string session;
  std::int64_t timeout = 0;
};

void writeTo(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The elapsed-time line on a terminal's standard error, from kQuietFor on; never completes
// on its own.
asio::awaitable<void> showElapsed(std::string sandbox) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  timer.expires_after(kQuietFor);
  struct Clear {
    bool shown = false;
    ~Clear() {
      if (shown) writeTo(stderr, "\r\033[K");
    }
  } clear;
  while (true) {
    co_await timer.async_wait(asio::use_awaitable);
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    writeTo(stderr, fmt::format("\r\033[K{}running in {} for {}s (Ctrl-C interrupts it)",
                                log::kPrefix, sandbox, secs));
    clear.shown = true;
    timer.expires_after(std::chrono::seconds(1));
  }
}

asio::awaitable<platform::Reply<platform::ExecResult>> runIn(ContextPtr ctx, ClientPtr client,
                                                             std::string url, ExecPlan plan) {
  co_return co_await client->Exec(ctx, url, plan.line, plan.session, plan.dir,
                                  static_cast<double>(plan.timeout));
}

asio::awaitable<int> execIn(ContextPtr ctx, ClientPtr client, ExecPlan plan) {
  auto info = co_await findSandbox(ctx, client, plan.sandbox);
  if (ctx->cancelled()) co_return kInterrupted;
  if (!info) {
    die("{}", info.error());
    co_return 1;
  }
  const std::string url = info->SandboxURL;
  platform::Reply<platform::ExecResult> ran;
  if (isTerminal(2)) {
    auto raced = co_await (runIn(ctx, client, url, plan) || showElapsed(plan.sandbox));
    ran = std::move(std::get<0>(raced));
  } else {
    ran = co_await runIn(ctx, client, url, plan);
  }
  if (ctx->cancelled()) {
    // The command goes on in its session until the runtime is told to stop it.
    std::string tool = "exec";
    co_await mcp::interruptAbandoned(client, std::move(tool), mcp::AbandonedWork::shell_session,
                                     url, plan.session);
    co_return kInterrupted;
  }
  const std::string& out = ran->Output;
  writeTo(stdout, isTerminal(1) ? text::escapeControls(out, text::LineBreaks::keep) : out);
  if (!ran) {
    die("exec: {}", ran.error());
    co_return 1;
  }
  if (ran->Status == "hard_timeout") {
    die("the command exceeded its timeout and was stopped");
    co_return kTimedOut;
  }
  if (ran->Status == "interrupted") co_return kInterrupted;
  if (ran->ExitCode < 0 || ran->ExitCode > 255) co_return 1;
  co_return static_cast<int>(ran->ExitCode);
}

std::string sessionName() {
  unsigned char b[6];
  RAND_bytes(b, sizeof b);
  std::string s = "corvane-exec-";
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

int cmdExec(Args args) {
  const std::string usage = fmt::format(
      "{} <sandbox> [--dir DIR] [--session ID] [--timeout SECONDS] -- <command> [args...]",
      command("exec"));
  auto dashes = std::find(args.begin(), args.end(), std::string("--"));
  std::vector<std::string> words(dashes == args.end() ? dashes : dashes + 1, args.end());
  ExecPlan plan;
  FlagSet flags(command("exec"));
  flags.stringVar(&plan.dir, "dir", "", "working directory in the sandbox");
  flags.stringVar(&plan.session, "session", "",
                  "shell session to run in (its directory and variables persist)");
  flags.intVar(&plan.timeout, "timeout", 0, "seconds the command may run (default: the runtime's)");
  auto split = splitFlagsAndPositionals(Args(args.begin(), dashes));
  if (!flags.parse(split.flags)) return 2;
  auto positionals = split.positionals;
  positionals.insert(positionals.end(), flags.args().begin(), flags.args().end());
  if (positionals.empty()) {
    die("{}", usage);
    return 2;
  }
  // Without "--", the words after the sandbox are the command.
  if (dashes == args.end())
    words.assign(positionals.begin() + 1, positionals.end());
  else if (positionals.size() != 1) {
    die("{}", usage);
    return 2;
  }
  if (words.empty()) {
    die("{}", usage);
    return 2;
  }
  if (plan.timeout < 0) {
    die("invalid --timeout {}", plan.timeout);
    return 2;
  }
  plan.sandbox = positionals.front();
  // One word is a shell line as it stands; several are a command and its arguments.
  plan.line = words.size() == 1 ? words.front() : text::shellJoin(words);
  if (plan.session.empty()) plan.session = sessionName();
  return runWithClient([plan](ContextPtr ctx, ClientPtr c) { return execIn(ctx, c, plan); });
}

}  // namespace corvane::cli
