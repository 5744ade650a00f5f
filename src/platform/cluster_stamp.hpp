#pragma once
// The broker routes every request by the cluster it is for, named in one `X-Cluster` header.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "error/error.hpp"
#include "http/client.hpp"

namespace corvane::platform {

// Stamps `cluster` on every request as the one `X-Cluster` value, whatever the caller set. The
// caller's request is never changed: the transport works on a copy.
class clusterStampedRT final : public http::Transport {
 public:
  clusterStampedRT(std::shared_ptr<http::Transport> next, std::string cluster)
      : next_(std::move(next)), cluster_(std::move(cluster)) {}

  boost::asio::awaitable<Result<http::Response>> RoundTrip(http::OutgoingRequest req);
  boost::asio::awaitable<Result<http::Response>> roundTrip(http::OutgoingRequest req) override {
    return RoundTrip(std::move(req));
  }

 private:
  std::shared_ptr<http::Transport> next_;
  std::string cluster_;
};

}  // namespace corvane::platform
