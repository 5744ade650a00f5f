// The cluster stamp: every request leaves with exactly one X-Cluster, the caller's own request
// untouched.

#include "platform/cluster_stamp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

namespace asio = boost::asio;

// A transport that records every X-Cluster value it receives and then fails with "recorded". This
// lets the test see what clusterStampedRT sent without any I/O.
struct Recorder final : http::Transport {
  std::vector<std::string> seen;
  asio::awaitable<Result<http::Response>> roundTrip(http::OutgoingRequest req) override {
    for (auto v : req.head.headers.values("X-Cluster")) seen.emplace_back(v);
    co_return Error("recorded");
  }
};

// Sends the same request object twice. Only the first result is checked, to confirm it came back
// from Recorder unchanged.
asio::awaitable<void> stampTwice(clusterStampedRT* rt, http::OutgoingRequest* req) {
  auto r = co_await rt->RoundTrip(*req);
  EXPECT_EQ(r.error().message(), "recorded");
  co_await rt->RoundTrip(*req);
}

TEST(ClusterStamp, ReplacesEveryValueOnACopyOnly) {
  auto rec = std::make_shared<Recorder>();
  clusterStampedRT rt(rec, "dev");
  http::OutgoingRequest req;
  req.head.headers.add("x-cluster", "prod");
  req.head.headers.add("X-Cluster", "staging");
  asio::io_context io;
  asio::co_spawn(io, stampTwice(&rt, &req), asio::detached);
  io.run();
  // One entry is recorded per X-Cluster value on each call, so two "dev" entries mean each of the
  // two calls carried exactly one value. Both the "x-cluster" and "X-Cluster" values were
  // replaced, so the header name is matched without regard to case.
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"dev", "dev"}));
  // After both calls the caller's request still holds both of its own values, with "prod" first,
  // so the stamp went onto a copy and never onto the request passed in.
  EXPECT_EQ(req.head.headers.values("X-Cluster").size(), 2u);
  EXPECT_EQ(req.head.headers.get("X-Cluster"), "prod");
}

}  // namespace
}  // namespace corvane::platform
