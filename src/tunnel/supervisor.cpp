#include "tunnel/supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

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
      if (const auto* tick = std::get_if<TickObserved>(&event)) {
        if (!slept(*tick)) return {};
        state_ = State::probing;
        return {Probe{kProbeTimeout}};
      }
      if (!std::holds_alternative<SessionClosed>(event)) return {};
      return outage(std::string(log::kPrefix) + "tunnel session closed; reconnecting");

    case State::probing:
      if (cancelled) return stop();
      if (std::holds_alternative<ProbeAnswered>(event)) {
        state_ = State::watching;
        return {Watch{}};
      }
      if (std::holds_alternative<SessionClosed>(event)) {
        return outage(std::string(log::kPrefix) + "tunnel session closed; reconnecting");
      }
      if (std::holds_alternative<ProbeFailed>(event)) {
        // Dead but not yet known to be: close it so that nothing waits on it any longer, and
        // dial at once, as at the start of any outage.
        auto todo = outage(fmt::format(
            "{}tunnel session did not answer after a {} pause; reconnecting", log::kPrefix,
            text::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(gap_))));
        todo.insert(todo.begin() + 1, Abandon{});
        return todo;
      }
      return {};

    case State::dialling:
      // A dial runs to its end (it watches the cancellation itself) and what it yields must
      // still be dealt with.
      if (cancelled) {
        state_ = State::abandoning;
        return {};
      }
      if (std::holds_alternative<DialSucceeded>(event)) {
        state_ = State::watching;
        last_tick_.reset();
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

std::vector<Supervisor::Action> Supervisor::outage(std::string line) {
  state_ = State::dialling;
  last_tick_.reset();
  backoff_.reset();
  backoff_.emplace(kReconnectBackoff);
  return {Log{std::move(line)}, Dial{}};
}

bool Supervisor::slept(const TickObserved& tick) {
  const auto last = std::exchange(last_tick_, tick);
  if (!last) return false;
  const auto awake = tick.monotonic - last->monotonic;
  // Asleep: time the boot-time clock counted and the monotonic one did not. Late: a tick that
  // came long after it was due, however the clocks agree (a stopped process, a frozen VM).
  const auto asleep = (tick.boottime - last->boottime) - awake;
  const auto late = awake - kWakeTick;
  gap_ = std::max(asleep, late);
  if (gap_ < kWakeGap) return false;
  // The next reading after the probe starts afresh.
  last_tick_.reset();
  return true;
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
