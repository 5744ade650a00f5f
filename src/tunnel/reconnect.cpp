/*
 * Runs the `Supervisor` against real sessions, timers and clocks. Each pass of `reconnectLoop`
 * waits on one step (watch, probe, dial or pause) and turns what it saw into an event. It hands
 * that event to the supervisor, preceded by `Cancelled` when the context is cancelled, then
 * carries out the returned actions in order, and those actions pick the next step. The loop holds
 * a freshly dialled session until a `Swap` hands it on or a `Close` ends it. The overloads taking
 * a round tripper or a `DialConfig` reduce to the one taking swap and dial functions.
 */
#include "tunnel/reconnect.hpp"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "log/log.hpp"
#include "tunnel/supervisor.hpp"

namespace corvane::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // `as_tuple` lets the wait end without throwing when the timer is cancelled, as it is when it
  // loses a `||` race.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The session's own timer ends it once the ping is overdue; the margin lets that happen first.
asio::awaitable<bool> probeSession(SessionPtr session, std::chrono::nanoseconds within) {
  session->probe(within);
  // Whichever side finishes first cancels the other, so the wait lasts at most `within` plus 250
  // ms.
  co_await (session->closed() || sleepFor(within + std::chrono::milliseconds(250)));
  co_return !session->isClosed();
}

std::chrono::nanoseconds clockReading(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  // For example, 5 s and 250000000 ns give 5250000000 ns.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// What the loop waits for next, as the supervisor last asked.
enum class Step { watch, dial, pause, probe };

}  // namespace

tunnelSession watchSession(SessionPtr session) {
  // Not coroutines: each hands back a wait of its own that keeps `session` alive.
  return {[session]() { return session->closed(); },
          [session](std::chrono::nanoseconds within) { return probeSession(session, within); },
          [session]() { session->close(); }};
}

Supervisor::TickObserved readClocks() {
#ifdef CLOCK_BOOTTIME
  // On Linux, CLOCK_MONOTONIC stops while the system is suspended and CLOCK_BOOTTIME does not, so
  // their difference is the time slept.
  return {clockReading(CLOCK_MONOTONIC), clockReading(CLOCK_BOOTTIME)};
#else
  // Without a clock that counts sleep, only a late tick tells.
  const auto now = clockReading(CLOCK_MONOTONIC);
  // With equal readings the supervisor's asleep term is always zero, so only its late term can
  // reach `kWakeGap`.
  return {now, now};
#endif
}

asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                    std::shared_ptr<RoundTripper> rt, DialFunc dial,
                                    ReconnectHooks hooks) {
  SwapFunc swap = [rt](SessionPtr s) { rt->SetSession(std::move(s)); };
  co_await reconnectLoop(std::move(ctx), std::move(watched), std::move(swap), std::move(dial),
                         std::move(hooks));
}

asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched, SwapFunc swap,
                                    DialFunc dial, ReconnectHooks hooks) {
  // Empty hooks fall back to real timers and clocks, so only tests need to fill them.
  if (!hooks.sleep) hooks.sleep = sleepFor;
  if (!hooks.now) hooks.now = Backoff::Clock::now;
  if (!hooks.tick) hooks.tick = sleepFor;
  if (!hooks.clocks) hooks.clocks = readClocks;
  Supervisor supervisor;
  Step step = Step::watch;
  std::chrono::nanoseconds pause{0};
  std::chrono::nanoseconds probe_within{0};
  SessionPtr dialled;
  bool read_clocks = false;  // since the watch of this session started
  for (;;) {
    Supervisor::Event outcome;
    switch (step) {
      case Step::watch: {
        // A first reading as the watch starts, so that a sleep right after it is seen too.
        if (!read_clocks) {
          read_clocks = true;
          // On this first reading the supervisor only stores it, because `slept` needs an earlier
          // reading to compare.
          outcome = hooks.clocks();
          break;
        }
        // Index 0 means the session closed, 1 means the context is done, 2 means the tick ran out.
        // A done context is reported as `SessionClosed`, but `Cancelled` goes in first below and
        // stops the supervisor before that.
        auto woke = co_await (watched.CloseChan() || ctx->done() || hooks.tick(kWakeTick));
        if (woke.index() == 2) {
          outcome = hooks.clocks();
        } else {
          outcome = Supervisor::SessionClosed{};
        }
        break;
      }
      case Step::probe: {
        bool answered = true;
        if (watched.Probe) {
          auto r = co_await (watched.Probe(probe_within) || ctx->done());
          // A probe cut short by the context counts as unanswered.
          answered = r.index() == 0 && std::get<0>(r);
        }
        if (answered) {
          outcome = Supervisor::ProbeAnswered{};
        } else {
          outcome = Supervisor::ProbeFailed{};
        }
        break;
      }
      case Step::dial:
        // Not raced with the context: the dial ends itself when it is cancelled, and a
        // session it yields meanwhile must not be left open.
        if (auto r = co_await dial(ctx)) {
          dialled = std::move(*r);
          outcome = Supervisor::DialSucceeded{};
        } else {
          outcome = Supervisor::DialFailed{std::move(r.error())};
        }
        break;
      case Step::pause:
        co_await (hooks.sleep(pause) || ctx->done());
        outcome = Supervisor::PauseElapsed{};
        break;
    }

    std::vector<Supervisor::Action> actions;
    // `Cancelled` goes first. When it stops the supervisor, the step's outcome is dropped. While
    // dialling, the supervisor moves on to abandoning and still takes the dial's outcome.
    if (ctx->cancelled()) actions = supervisor.on(Supervisor::Cancelled{}, hooks.now());
    if (supervisor.state() != Supervisor::State::stopped) {
      auto more = supervisor.on(outcome, hooks.now());
      actions.insert(actions.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
    }
    // A batch holds at most one step-changing action. `Log` comes before it, and an `Abandon` sits
    // between the log line and the `Dial`.
    for (auto& action : actions) {
      if (std::holds_alternative<Supervisor::Dial>(action)) {
        step = Step::dial;
      } else if (const auto* sleep = std::get_if<Supervisor::Sleep>(&action)) {
        step = Step::pause;
        pause = sleep->pause;
      } else if (const auto* log = std::get_if<Supervisor::Log>(&action)) {
        LOG("{}", log->line);
      } else if (const auto* probe = std::get_if<Supervisor::Probe>(&action)) {
        step = Step::probe;
        probe_within = probe->within;
      } else if (std::holds_alternative<Supervisor::Abandon>(action)) {
        if (watched.Close) watched.Close();
      } else if (std::holds_alternative<Supervisor::Watch>(action)) {
        step = Step::watch;
        read_clocks = false;
      } else if (std::holds_alternative<Supervisor::Swap>(action)) {
        // `swap` gets its own copy of the pointer; moving `dialled` into the watcher then leaves
        // it empty for the next dial.
        swap(dialled);
        watched = watchSession(std::move(dialled));
        step = Step::watch;
        read_clocks = false;
      } else if (std::holds_alternative<Supervisor::Close>(action)) {
        // `Close` comes only after `DialSucceeded` in the abandoning state, so `dialled` holds the
        // session that dial yielded.
        dialled->close();
        dialled.reset();
      } else if (std::holds_alternative<Supervisor::Stop>(action)) {
        co_return;
      }
    }
  }
}

namespace {

asio::awaitable<Result<SessionPtr>> dialWith(ContextPtr ctx, DialConfig cfg) {
  co_return co_await Dial(std::move(ctx), std::move(cfg));
}

}  // namespace

asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                    std::shared_ptr<RoundTripper> rt, DialConfig cfg) {
  // `cfg` lives in the lambda and is copied into each call, so every re-dial uses the same
  // parameters.
  DialFunc dial = [cfg = std::move(cfg)](ContextPtr c) { return dialWith(std::move(c), cfg); };
  co_await reconnectLoop(std::move(ctx), std::move(watched), std::move(rt), std::move(dial));
}

asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched, SwapFunc swap,
                                    DialConfig cfg) {
  DialFunc dial = [cfg = std::move(cfg)](ContextPtr c) { return dialWith(std::move(c), cfg); };
  co_await reconnectLoop(std::move(ctx), std::move(watched), std::move(swap), std::move(dial));
}

}  // namespace corvane::tunnel
