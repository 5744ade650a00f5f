#include "cli/signals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>

namespace corvane::cli {
namespace {

// Signals go to the whole test process, so this one test covers the whole life of the
// registration in order: first signal, second signal, then after it is dropped.
TEST(SignalContext, FirstSignalCancelsLaterOnesAreHarmless) {
  boost::asio::io_context io;
  {
    auto sc = signalContext(io);
    io.poll();
    EXPECT_FALSE(sc.ctx->cancelled());

    ASSERT_EQ(std::raise(SIGINT), 0);
    // Delivery goes through Asio's self-pipe; run handlers until ours has cancelled. The
    // bound only keeps a broken registration from hanging the test.
    for (int i = 0; i < 100 && !sc.ctx->cancelled(); ++i) io.run_one_for(std::chrono::seconds(1));
    EXPECT_TRUE(sc.ctx->cancelled());

    // A second interrupt while shutting down must neither kill the process nor leave work
    // behind that keeps run() from returning.
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    io.restart();
    io.run();
    EXPECT_TRUE(sc.ctx->cancelled());
  }
  // After the registration is dropped the signals stay harmless.
  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  SUCCEED();
}

TEST(SignalContext, CancelEndsTheWaitSoRunReturns) {
  boost::asio::io_context io;
  auto sc = signalContext(io);
  sc.cancel();
  io.run();  // would block for ever if the signal wait were still pending
  EXPECT_TRUE(sc.ctx->cancelled());
}

}  // namespace
}  // namespace corvane::cli
