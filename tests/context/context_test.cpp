/*
 * Exercises a cancellation scope on a single-threaded io_context. Cancelling wakes coroutines
 * awaiting done(), reaches child scopes and their onCancel callbacks, and may be repeated.
 * abortable(op) runs an awaitable under the scope and yields its value, or nullopt when the scope
 * was cancelled before the operation started or while it was waiting. Each test spawns detached
 * coroutines, uses poll() to bring them to their first suspension, then cancels and calls run().
 * If a waiter were never woken or a timer never aborted, run() would not return.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace corvane {
namespace {

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sets the flag only once done() resumes, so a flag still false after run() shows a waiter that
// was never woken.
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
  // A child made after the parent was cancelled starts out cancelled.
  EXPECT_TRUE(parent->child()->cancelled());
}

asio::awaitable<void> race(ContextPtr ctx, int* winner) {
  // The || operator gives a variant whose index names the finisher: 0 for the sleep, 1 for done().
  auto r = co_await (sleepFor(1ms) || ctx->done());
  *winner = static_cast<int>(r.index());
}

TEST(Context, LosingRaceReturnsPromptly) {
  asio::io_context io;
  auto ctx = Context::make(io.get_executor());
  int winner = -1;
  asio::co_spawn(io, race(ctx, &winner), asio::detached);
  io.run();  // must not hang on the losing done()
  // Index 0: the 1 ms sleep won because nothing cancelled the scope.
  EXPECT_EQ(winner, 0);
  EXPECT_FALSE(ctx->cancelled());
}

// Waits on a timer that would not fire within the test; reports how the wait ended.
asio::awaitable<int> longWait(bool* started, boost::system::error_code* ended) {
  *started = true;
  // The timer is an hour long, so only an abort can end the wait within the test.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  *ended = ec;
  // The 7 reaches the caller only if abortable passes the result through. The cancel tests expect
  // nullopt instead.
  co_return 7;
}

asio::awaitable<int> quick() { co_return 42; }

// An empty outer optional means the coroutine has not finished. An inner nullopt means the
// operation was aborted.
asio::awaitable<void> runAbortable(ContextPtr ctx, asio::awaitable<int> op,
                                   std::optional<std::optional<int>>* out) {
  *out = co_await ctx->abortable(std::move(op));
}

TEST(Context, AbortableGivesTheResultOfAnOperationThatEnds) {
  asio::io_context io;
  auto ctx = Context::make(io.get_executor());
  std::optional<std::optional<int>> got;
  asio::co_spawn(io, runAbortable(ctx, quick(), &got), asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::optional<int>(42));
  ctx->cancel();  // the task is over: nothing of it is left to abort
  io.restart();
  io.run();
}

TEST(Context, CancelAbortsTheOperationAnAbortableTaskWaitsOn) {
  asio::io_context io;
  auto parent = Context::make(io.get_executor());
  auto ctx = parent->child();
  bool started[2] = {false, false};
  boost::system::error_code ended[2];
  std::optional<std::optional<int>> got[2];
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, runAbortable(ctx, longWait(&started[i], &ended[i]), &got[i]),
                   asio::detached);
  }
  // poll() takes both tasks up to their timer waits without blocking.
  io.poll();
  ASSERT_TRUE(started[0] && started[1]);
  EXPECT_FALSE(got[0].has_value());
  parent->cancel();  // reaches the child's tasks
  io.run();          // must not wait out the timers
  for (int i = 0; i < 2; ++i) {
    // The inner timer wait itself ended as aborted, so the operation was stopped, not merely
    // abandoned.
    EXPECT_EQ(ended[i], asio::error::operation_aborted) << i;
    ASSERT_TRUE(got[i].has_value()) << i;
    EXPECT_EQ(*got[i], std::nullopt) << i;
  }
}

TEST(Context, AbortableDoesNotStartOnACancelledScope) {
  asio::io_context io;
  auto ctx = Context::make(io.get_executor());
  ctx->cancel();
  bool started = false;
  boost::system::error_code ended;
  std::optional<std::optional<int>> got;
  asio::co_spawn(io, runAbortable(ctx, longWait(&started, &ended), &got), asio::detached);
  io.run();
  // started stays false, so not even the operation's first statement ran.
  EXPECT_FALSE(started);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace corvane
