// What a cancelled call leaves behind in the sandbox. The runtime knows nothing of the
// cancel: the request is abandoned, but the command goes on in its shell session (or the code
// in its kernel), and the session's next command waits behind it. So the work is interrupted
// through the runtime, once, on a context of its own (the call's is cancelled already).

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "log/log.hpp"
#include "mcp/tools.hpp"

namespace corvane::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Long enough for a runtime that answers once the work has stopped (a grace period for the
// processes to end, then a kill); short enough not to hold up a server that is shutting down.
constexpr auto kInterruptBudget = std::chrono::seconds(10);

asio::awaitable<Result<platform::RuntimeObject>> sendInterrupt(ClientPtr client, ContextPtr ctx,
                                                               AbandonedWork work,
                                                               std::string sandbox_url,
                                                               std::string id) {
  if (work == AbandonedWork::shell_session) {
    co_return co_await client->SessionInterrupt(std::move(ctx), std::move(sandbox_url),
                                                std::move(id));
  }
  co_return co_await client->ContextInterrupt(std::move(ctx), std::move(sandbox_url),
                                              std::move(id));
}

// Cancels `ctx` once the budget is spent, so the request gives up on its own terms.
asio::awaitable<void> expire(ContextPtr ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kInterruptBudget);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) ctx->cancel();
}

}  // namespace

asio::awaitable<void> interruptAbandoned(ClientPtr client, std::string tool, AbandonedWork work,
                                         std::string sandbox_url, std::string id) {
  const std::string_view what =
      work == AbandonedWork::shell_session ? "shell session" : "code context";
  auto ctx = Context::make(co_await asio::this_coro::executor);
  auto sent = co_await (sendInterrupt(client, ctx, work, sandbox_url, id) || expire(ctx));
  if (sent.index() == 0 && std::get<0>(sent)) {
    LOG("{} cancelled: interrupted {} \"{}\" of {}", tool, what, id, sandbox_url);
  } else if (sent.index() == 0) {
    LOG("{} cancelled: could not interrupt {} \"{}\" of {}: {}", tool, what, id, sandbox_url,
        std::get<0>(sent).error().message());
  } else {
    LOG("{} cancelled: could not interrupt {} \"{}\" of {}: no answer in {} s", tool, what, id,
        sandbox_url, kInterruptBudget.count());
  }
}

}  // namespace corvane::mcp
