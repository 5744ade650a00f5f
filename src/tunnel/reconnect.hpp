#pragma once
// The reconnect supervisor under real I/O: watches the session a long-running command holds
// and, when it ends, re-dials the broker and swaps the new session into the round tripper.
// Every decision is the `Supervisor`'s (tunnel/supervisor.hpp); this only waits, dials, logs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "context/context.hpp"
#include "error/error.hpp"
#include "tunnel/backoff.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/supervisor.hpp"
#include "tunnel/transport.hpp"

namespace corvane::tunnel {

// What the reconnect loop watches of a session: the notification that it has ended, and the
// means to probe it after a suspected sleep and to abandon it when it no longer answers.
struct tunnelSession {
  std::function<boost::asio::awaitable<void>()> CloseChan;
  // Whether the session proved itself alive within the time given; empty: it always does.
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)> Probe;
  // Ends the session; empty: there is nothing to end.
  std::function<void()> Close;
};
tunnelSession watchSession(SessionPtr session);

using DialFunc = std::function<boost::asio::awaitable<Result<SessionPtr>>(ContextPtr)>;
// Where a re-dialled session goes: the round tripper of `stdio`, the listener of `forward`.
using SwapFunc = std::function<void(SessionPtr)>;

// Seams for tests: how a pause is waited out, the clock the events are stamped with, how the
// wait for the next reading of the clocks is made, and the reading itself. Empty members mean a
// steady timer, the steady clock, a steady timer and the system's monotonic and boot-time
// clocks.
struct ReconnectHooks {
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  Backoff::Now now;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> tick = {};
  std::function<Supervisor::TickObserved()> clocks = {};
};

// The system's clocks as the supervisor reads them for sleep detection.
Supervisor::TickObserved readClocks();

// Watches `watched`; when it ends while `ctx` is live, logs it, re-dials with doubling pauses
// (a fresh backoff per outage, no limit on attempts) and swaps the new session into `rt`. A
// watched session that may have slept through is probed, and abandoned and re-dialled at once
// when it does not answer.
// Returns once `ctx` is done, without logging: a command shutting down cancels `ctx` first and
// only then closes the session.
boost::asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                           std::shared_ptr<RoundTripper> rt, DialFunc dial,
                                           ReconnectHooks hooks = {});
// The same, handing each new session to `swap`.
boost::asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched, SwapFunc swap,
                                           DialFunc dial, ReconnectHooks hooks = {});
// The same, re-dialling with exactly the parameters of the first dial.
boost::asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                           std::shared_ptr<RoundTripper> rt, DialConfig cfg);
boost::asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched, SwapFunc swap,
                                           DialConfig cfg);

}  // namespace corvane::tunnel
