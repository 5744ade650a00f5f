#include "tunnel/yamux/recv_ring.hpp"

#include <algorithm>

namespace corvane::tunnel::yamux {

void RecvRing::grow(std::size_t need, std::size_t limit) {
  std::size_t cap = std::max(kMinCapacity, cap_ * 2);
  while (cap < need) cap *= 2;
  cap = std::max(std::min(cap, limit), need);
  std::unique_ptr<std::byte[]> ring(new std::byte[cap]);
  if (len_ > 0) {
    const std::size_t first = std::min(len_, cap_ - head_);
    std::memcpy(ring.get(), ring_.get() + head_, first);
    std::memcpy(ring.get() + first, ring_.get(), len_ - first);
  }
  // A view handed out by `peek` points into the oldest storage still holding it.
  if (peeked_ && !retired_) retired_ = std::move(ring_);
  ring_ = std::move(ring);
  cap_ = cap;
  head_ = 0;
}

}  // namespace corvane::tunnel::yamux
