#pragma once
// The reconnect supervisor of a long-running command, without I/O: it is told what happened
// (the watched session ended, a dial succeeded or failed, a pause ran out, the command is
// shutting down) together with the time it happened, and answers with what to do next (dial,
// sleep, log a line, swap the dialled session in, close it, stop). `reconnectLoop` in
// tunnel/reconnect.hpp drives it with real sessions, timers and the logger.
//
//   Supervisor sup;
//   auto todo = sup.on(Supervisor::SessionClosed{}, now);   // Log "...reconnecting", Dial
//   todo = sup.on(Supervisor::DialFailed{err}, now);        // Log "...attempt 1 failed...", Sleep
//   2s

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "tunnel/backoff.hpp"

namespace corvane::tunnel {

// The pauses of an outage: 2s doubling to 5m, counting afresh after 10 quiet minutes.
inline constexpr BackoffConfig kReconnectBackoff{std::chrono::seconds(2), std::chrono::minutes(5),
                                                 std::chrono::minutes(10), 0};

class Supervisor {
 public:
  using Clock = Backoff::Clock;

  // --- Events: what the driver saw ---
  struct SessionClosed {};  // the watched session has ended
  struct DialSucceeded {};  // the dial asked for yielded a session; the driver holds it
  struct DialFailed {       // the dial asked for failed
    Error error;
  };
  struct PauseElapsed {};  // the pause asked for has run out
  // The command is shutting down. Reported before the outcome of the step it interrupted, so
  // a shutdown is never mistaken for an outage.
  struct Cancelled {};
  using Event = std::variant<SessionClosed, DialSucceeded, DialFailed, PauseElapsed, Cancelled>;

  // --- Actions: what the driver does, in order ---
  struct Dial {};  // dial the broker again with the parameters of the first dial
  struct Sleep {   // wait out the pause, or until the command shuts down
    std::chrono::nanoseconds pause;
  };
  struct Log {  // write the line to the process log
    std::string line;
  };
  struct Swap {};   // hand the dialled session to the round tripper and watch it from now on
  struct Close {};  // close the dialled session: nobody else holds it
  struct Stop {};   // the supervision is over
  using Action = std::variant<Dial, Sleep, Log, Swap, Close, Stop>;

  enum class State {
    watching,    // a live session is held; waiting for it to end
    dialling,    // a dial is under way
    pausing,     // waiting before the next dial
    abandoning,  // shut down while a dial was under way: its session, if any, must be closed
    stopped,
  };

  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Every transition: takes what happened at `now` and returns what to do about it. An event
  // the current state does not expect changes nothing.
  std::vector<Action> on(const Event& event, Clock::time_point now);

  State state() const { return state_; }

 private:
  // Ends the supervision: nothing is done after this.
  std::vector<Action> stop();
  // The log line of a failed attempt that is followed by `pause`.
  Log failureLine(const DialFailed& failed, std::chrono::nanoseconds pause) const;

  State state_ = State::watching;
  // Each outage counts its attempts from 1 again: a backoff of its own, made when it starts.
  std::optional<Backoff> backoff_;
};

}  // namespace corvane::tunnel
