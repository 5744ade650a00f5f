#pragma once
// The pause between failed attempts to re-dial the broker: doubling from a base up to a cap,
// with no jitter, so every client follows the same schedule and a user can tell from the log
// when the next attempt comes.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace corvane::tunnel {

struct BackoffConfig {
  std::chrono::nanoseconds Base{0};  // the first pause
  std::chrono::nanoseconds Max{0};   // the largest pause
  // When more than this has passed since the last pause was handed out, counting starts
  // over; 0 or below: never.
  std::chrono::nanoseconds ResetAfter{0};
  // Pauses handed out before giving up; 0 or below: no limit.
  int MaxAttempts = 0;
};

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  // The monotonic clock, replaceable so a test can move time by hand.
  using Now = std::function<Clock::time_point()>;

  explicit Backoff(BackoffConfig cfg, Now now = Clock::now);
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // The pause before the next attempt: Base doubled once per pause already handed out,
  // never above Max. 0 once MaxAttempts pauses have been handed out: the caller gives up.
  std::chrono::nanoseconds Next();
  // The same, at `now` as the caller tells it instead of the clock's reading: a state machine
  // driven by timed events keeps its clock outside.
  std::chrono::nanoseconds Next(Clock::time_point now);
  // Pauses handed out since counting last started over.
  int Attempts() const;
  // Starts counting over, as if no pause had been handed out.
  void Reset();

 private:
  const BackoffConfig cfg_;
  const Now now_;
  mutable std::mutex mu_;  // guards the two fields below
  int attempts_ = 0;
  std::optional<Clock::time_point> last_;
};

}  // namespace corvane::tunnel
