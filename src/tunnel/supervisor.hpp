#pragma once
// The reconnect supervisor of a long-running command, without I/O: it is told what happened
// (the watched session ended, a dial succeeded or failed, a pause ran out, the clocks were read,
// a probe was answered or not, the command is shutting down) together with the time it
// happened, and answers with what to do next (dial, sleep, probe or abandon the watched
// session, log a line, swap the dialled session in, close it, stop). `reconnectLoop` in
// tunnel/reconnect.hpp drives it with real sessions, timers, clocks and the logger.
//
// Sleep and wake: a laptop that slept has usually lost its TCP connection without either end
// being told, and keep-alive takes more than a minute to notice. While it watches a session
// the driver reads two clocks every `kWakeTick`: one that stops while the machine sleeps and
// one that does not. When the second ran ahead of the first, or the tick itself came far too
// late (the process was stopped, the machine was frozen), the session is asked for a ping
// answer within `kProbeTimeout`; without one it is abandoned and a new one dialled at once.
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

// How often the clocks are read while a session is watched.
inline constexpr std::chrono::seconds kWakeTick{1};
// Time unaccounted for between two readings that counts as a sleep: far beyond a busy
// machine's timer lag, far below what a sleeping laptop loses.
inline constexpr std::chrono::seconds kWakeGap{3};
// How long a session that may have slept has to answer a ping: a live broker answers in one
// round trip, and a user waits no longer than this for the verdict.
inline constexpr std::chrono::seconds kProbeTimeout{2};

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
  // The clocks, read on a tick while a session is watched: `monotonic` stops while the machine
  // sleeps, `boottime` does not; both from any fixed origin of their own.
  struct TickObserved {
    std::chrono::nanoseconds monotonic;
    std::chrono::nanoseconds boottime;
  };
  struct ProbeAnswered {};  // the watched session answered the probe in time
  struct ProbeFailed {};    // it did not, or it ended meanwhile
  // The command is shutting down. Reported before the outcome of the step it interrupted, so
  // a shutdown is never mistaken for an outage.
  struct Cancelled {};
  using Event = std::variant<SessionClosed, DialSucceeded, DialFailed, PauseElapsed, TickObserved,
                             ProbeAnswered, ProbeFailed, Cancelled>;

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
  struct Probe {    // ask the watched session for a ping answer within `within`
    std::chrono::nanoseconds within;
  };
  struct Abandon {};  // close the watched session: it no longer carries anything
  struct Watch {};    // the watched session answered: watch it again
  using Action = std::variant<Dial, Sleep, Log, Swap, Close, Stop, Probe, Abandon, Watch>;

  enum class State {
    watching,    // a live session is held; waiting for it to end, reading the clocks
    probing,     // the watched session may have slept through: waiting for its answer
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
  // The watched session is gone (or as good as gone): an outage starts with `line`.
  std::vector<Action> outage(std::string line);
  // Whether the clocks, read again, show a sleep since the last reading; keeps the reading.
  bool slept(const TickObserved& tick);
  // The log line of a failed attempt that is followed by `pause`.
  Log failureLine(const DialFailed& failed, std::chrono::nanoseconds pause) const;

  State state_ = State::watching;
  // Each outage counts its attempts from 1 again: a backoff of its own, made when it starts.
  std::optional<Backoff> backoff_;
  // The last reading of the clocks while watching; none right after a session is swapped in.
  std::optional<TickObserved> last_tick_;
  // The time the last suspected sleep left unaccounted for.
  std::chrono::nanoseconds gap_{0};
};

}  // namespace corvane::tunnel
