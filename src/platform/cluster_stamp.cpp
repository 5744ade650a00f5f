#include "platform/cluster_stamp.hpp"

#include <utility>

namespace corvane::platform {

boost::asio::awaitable<Result<http::Response>> clusterStampedRT::RoundTrip(
    http::OutgoingRequest req) {
  // `req` is already the caller's request copied; whatever it carried, the broker must see
  // exactly one cluster.
  req.head.headers.set("X-Cluster", cluster_);
  // Handed on as it is rather than awaited here: a frame of its own on every request for nothing.
  return next_->roundTrip(std::move(req));
}

}  // namespace corvane::platform
