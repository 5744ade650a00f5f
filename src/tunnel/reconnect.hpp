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
#include "tunnel/transport.hpp"

namespace corvane::tunnel {

// What the reconnect loop watches of a session: the notification that it has ended.
struct tunnelSession {
  std::function<boost::asio::awaitable<void>()> CloseChan;
};
tunnelSession watchSession(SessionPtr session);

using DialFunc = std::function<boost::asio::awaitable<Result<SessionPtr>>(ContextPtr)>;

// Seams for tests: how a pause is waited out and the clock the events are stamped with. Empty
// members mean a steady timer and the steady clock.
struct ReconnectHooks {
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  Backoff::Now now;
};

// Watches `watched`; when it ends while `ctx` is live, logs it, re-dials with doubling pauses
// (a fresh backoff per outage, no limit on attempts) and swaps the new session into `rt`.
// Returns once `ctx` is done, without logging: a command shutting down cancels `ctx` first and
// only then closes the session.
boost::asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                           std::shared_ptr<RoundTripper> rt, DialFunc dial,
                                           ReconnectHooks hooks = {});
// The same, re-dialling with exactly the parameters of the first dial.
boost::asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                           std::shared_ptr<RoundTripper> rt, DialConfig cfg);

}  // namespace corvane::tunnel
