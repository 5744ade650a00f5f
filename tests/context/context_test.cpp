#include "context/context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace corvane {
namespace {

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> waitThenFlag(ContextPtr ctx, bool* woke) {
  co_await ctx->done();
  *woke = true;
}

TEST(Context, CancelWakesWaitersAndChildren) {
  asio::io_context io;
  auto parent = Context::make(io.get_executor());
  auto child = parent->child();
  bool parent_woke = false, child_woke = false, callback_ran = false;
  child->onCancel([&] { callback_ran = true; });
  asio::co_spawn(io, waitThenFlag(parent, &parent_woke), asio::detached);
  asio::co_spawn(io, waitThenFlag(child, &child_woke), asio::detached);
  io.poll();
  EXPECT_FALSE(parent_woke);
  parent->cancel();
  parent->cancel();  // idempotent
  io.run();
  EXPECT_TRUE(parent_woke);
  EXPECT_TRUE(child_woke);
  EXPECT_TRUE(callback_ran);
  EXPECT_TRUE(parent->child()->cancelled());
}

asio::awaitable<void> race(ContextPtr ctx, int* winner) {
  auto r = co_await (sleepFor(1ms) || ctx->done());
  *winner = static_cast<int>(r.index());
}

TEST(Context, LosingRaceReturnsPromptly) {
  asio::io_context io;
  auto ctx = Context::make(io.get_executor());
  int winner = -1;
  asio::co_spawn(io, race(ctx, &winner), asio::detached);
  io.run();  // must not hang on the losing done()
  EXPECT_EQ(winner, 0);
  EXPECT_FALSE(ctx->cancelled());
}

}  // namespace
}  // namespace corvane
