#include "tunnel/supervisor.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "text/duration.hpp"

namespace corvane::tunnel {

std::vector<Supervisor::Action> Supervisor::on(const Event& event, Clock::time_point now) {
  const bool cancelled = std::holds_alternative<Cancelled>(event);
  switch (state_) {
    case State::watching:
      // The command closes its session only after cancelling, so a shutdown never looks like
      // an outage and is never logged.
      if (cancelled) return stop();
      if (!std::holds_alternative<SessionClosed>(event)) return {};
      state_ = State::dialling;
      backoff_.reset();
      backoff_.emplace(kReconnectBackoff);
      return {Log{std::string(log::kPrefix) + "tunnel session closed; reconnecting"}, Dial{}};

    case State::dialling:
      // A dial runs to its end (it watches the cancellation itself) and what it yields must
      // still be dealt with.
      if (cancelled) {
        state_ = State::abandoning;
        return {};
      }
      if (std::holds_alternative<DialSucceeded>(event)) {
        state_ = State::watching;
        return {Log{std::string(log::kPrefix) + "tunnel reconnected"}, Swap{}};
      }
      if (const auto* failed = std::get_if<DialFailed>(&event)) {
        const auto pause = backoff_->Next(now);
        state_ = State::pausing;
        return {failureLine(*failed, pause), Sleep{pause}};
      }
      return {};

    case State::pausing:
      if (cancelled) return stop();
      if (!std::holds_alternative<PauseElapsed>(event)) return {};
      state_ = State::dialling;
      return {Dial{}};

    case State::abandoning:
      // The command has already closed what it held and would never close this one.
      if (std::holds_alternative<DialSucceeded>(event)) {
        state_ = State::stopped;
        return {Close{}, Stop{}};
      }
      // A failed attempt is reported as every failed attempt is, even one cut short by the
      // shutdown; there is no pause to take.
      if (const auto* failed = std::get_if<DialFailed>(&event)) {
        state_ = State::stopped;
        return {failureLine(*failed, backoff_->Next(now)), Stop{}};
      }
      return {};

    case State::stopped:
      return {};
  }
  return {};
}

std::vector<Supervisor::Action> Supervisor::stop() {
  state_ = State::stopped;
  return {Stop{}};
}

Supervisor::Log Supervisor::failureLine(const DialFailed& failed,
                                        std::chrono::nanoseconds pause) const {
  return Log{fmt::format("{}reconnect attempt {} failed: {} (retry in {})", log::kPrefix,
                         backoff_->Attempts(), failed.error, text::formatDuration(pause))};
}

}  // namespace corvane::tunnel
