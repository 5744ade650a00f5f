#include "tunnel/backoff.hpp"

namespace corvane::tunnel {

Backoff::Backoff(BackoffConfig cfg, Now now) : cfg_(cfg), now_(std::move(now)) {}

std::chrono::nanoseconds Backoff::Next() { return Next(now_()); }

std::chrono::nanoseconds Backoff::Next(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (cfg_.ResetAfter.count() > 0 && last_ && now - *last_ > cfg_.ResetAfter) attempts_ = 0;
  if (cfg_.MaxAttempts > 0 && attempts_ >= cfg_.MaxAttempts) return {};

  // Base * 2^attempts, computed so that it cannot overflow: once doubling would pass Max (or
  // the range of a duration) the pause is Max, however many attempts have been counted.
  std::chrono::nanoseconds pause = cfg_.Max;
  const auto base = cfg_.Base.count();
  if (base <= 0) {
    pause = std::min(cfg_.Base, cfg_.Max);
  } else if (attempts_ < 63 && base <= (cfg_.Max.count() >> attempts_)) {
    pause = std::chrono::nanoseconds(base << attempts_);
  }
  ++attempts_;
  last_ = now;
  return pause;
}

int Backoff::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

void Backoff::Reset() {
  std::lock_guard lock(mu_);
  attempts_ = 0;
  last_.reset();
}

}  // namespace corvane::tunnel
