#pragma once
// Serving `forward`'s local listener over a supervised tunnel: every accepted connection gets a
// stream of the current session, a CONNECT exchange naming the sandbox port, and then bytes
// copied both ways until either side ends.
//
// The decisions are made without I/O: `AcceptGate` says when to accept again after a failed
// accept (a pause that grows while descriptors run out) and when too many connections are open
// to accept more; `FailureReports` says which failure is worth a line. `SessionSlot` holds the
// session the reconnect loop hands over, and lets a connection accepted during an outage wait
// for the next one. `ServeForward` drives them with the listener.
//
//   auto slot = std::make_shared<SessionSlot>(ex, first_session);
//   co_spawn(ex, reconnectLoop(ctx, watchSession(first_session), slot->swapper(), dial), ...);
//   auto r = co_await ServeForward(ctx, {acceptor_v4, acceptor_v6}, slot, {target, cluster},
//   report);

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "error/error.hpp"
#include "tunnel/reconnect.hpp"
#include "tunnel/yamux/session.hpp"

namespace corvane::tunnel {

// Local connections served at once. Each holds two 32 KiB copy buffers, a stream and a
// descriptor; beyond this, connections wait in the listener's backlog until one ends.
inline constexpr std::size_t kMaxForwardConns = 256;
// How long a connection accepted while the tunnel is down waits for it to come back.
inline constexpr std::chrono::seconds kSessionWait{10};

// When to accept again. A failed accept either leaves the listener usable (a connection that
// was reset before it was taken, a lack of descriptors or memory that passes once connections
// end) or does not; the first kind is retried after a pause that doubles from 5 ms to 1 s
// while failures follow each other, the second ends the command.
class AcceptGate {
 public:
  enum class Next {
    accept,    // accept the next connection now
    pause,     // accept again after `pause`
    waitSlot,  // too many connections are open: accept once one ends
    fail,      // the listener is unusable
  };
  struct Decision {
    Next next = Next::accept;
    std::chrono::nanoseconds pause{0};
    // A line for the user, at most once per run for the limit of connections.
    std::optional<std::string> line;
  };

  explicit AcceptGate(std::size_t max_conns = kMaxForwardConns) : max_(max_conns) {}

  // A connection was accepted and is being served.
  Decision accepted();
  // Accepting failed with `ec`.
  Decision failed(const boost::system::error_code& ec);
  // A connection being served has ended. Returns true when the accepting waited for it.
  bool ended();

  std::size_t open() const { return open_; }
  // Whether `ec` leaves the listener usable.
  static bool transient(const boost::system::error_code& ec);

 private:
  std::size_t max_;
  std::size_t open_ = 0;
  bool waiting_ = false;
  bool told_limit_ = false;
  std::chrono::nanoseconds pause_{0};
};

// Which per-connection failures reach the user: the first of each cause, until a connection
// goes through; then each cause is news again. A hundred connections refused for one reason
// make one line, not a hundred.
class FailureReports {
 public:
  // Whether `err` should be shown; remembers its cause.
  bool first(const Error& err);
  // A connection went through.
  void succeeded() { seen_.clear(); }

 private:
  std::vector<boost::system::error_code> seen_;
};

// The session connections open their streams on, replaced by the reconnect loop.
class SessionSlot : public std::enable_shared_from_this<SessionSlot> {
 public:
  SessionSlot(boost::asio::any_io_executor ex, std::shared_ptr<yamux::Session> session);

  std::shared_ptr<yamux::Session> current() const { return session_; }
  void set(std::shared_ptr<yamux::Session> session);
  // What the reconnect loop calls with each new session; it keeps the slot alive.
  SwapFunc swapper();

  // The current session if it is live, else the next one set within `bound`; null when none
  // came in time or `ctx` is done.
  boost::asio::awaitable<std::shared_ptr<yamux::Session>> wait(ContextPtr ctx,
                                                               std::chrono::nanoseconds bound);

 private:
  std::shared_ptr<yamux::Session> session_;
  // Never expires; cancelled on each `set` so that every waiter looks again.
  boost::asio::steady_timer changed_;
};

struct ForwardTarget {
  std::string target;   // "<sandbox>:<port>"
  std::string cluster;  // the X-Cluster header's value
};

// Shows a per-connection failure or a note about accepting to the user.
using ForwardReport = std::function<void(const Error&)>;

// Accepts on each of `acceptors` (one or two: the same port on both loopback addresses) until
// `ctx` is done (success) or a listener fails (the accept error; the other stops with it). The
// connections of all of them share one limit. The caller closes the acceptors when `ctx` is
// done.
boost::asio::awaitable<Result<void>> ServeForward(
    ContextPtr ctx, std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors,
    std::shared_ptr<SessionSlot> slot, ForwardTarget target, ForwardReport report);

}  // namespace corvane::tunnel
