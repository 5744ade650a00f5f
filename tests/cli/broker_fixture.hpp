#pragma once
// The testbed the tunnel-level cli suites run against: one broker and provisioner per suite,
// reset before each test, with a device configuration written for it and made current.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "cli/config.hpp"
#include "testbed/testbed.hpp"

namespace corvane::cli::testing {

// Runs `body` on a fresh io_context; the sessions' own tasks never let it run dry, so it stops
// once the body is done.
inline void runAsync(boost::asio::awaitable<void> body) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(done) << "did not finish";
}

class Broker : public ::testing::Test {
 public:
  static void SetUpTestSuite() { tb_ = new testbed::Testbed(); }
  static void TearDownTestSuite() {
    delete tb_;
    tb_ = nullptr;
  }
  void SetUp() override {
    tb_->reset();
    config_path_ = tb_->writeConfig(tb_->dir() + "/home");
    ::setenv("CORVANE_CONFIG", config_path_.c_str(), 1);
    cfg_ = LoadConfig().config.value();
  }
  void TearDown() override { ::unsetenv("CORVANE_CONFIG"); }

  inline static testbed::Testbed* tb_ = nullptr;
  std::string config_path_;
  Config cfg_;
};

}  // namespace corvane::cli::testing
