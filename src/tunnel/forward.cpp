#include "tunnel/forward.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <variant>

#include "text/duration.hpp"
#include "tunnel/buffered_reader.hpp"
#include "tunnel/connect.hpp"
#include "tunnel/copy.hpp"
#include "tunnel/error.hpp"

namespace corvane::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::seconds kMaxAcceptPause{1};
constexpr std::int64_t kLocalReadSize = 64 * 1024;

}  // namespace

// ---- AcceptGate ----------------------------------------------------------------------------

AcceptGate::Decision AcceptGate::accepted() {
  pause_ = std::chrono::nanoseconds{0};
  ++open_;
  if (open_ < max_) return {};
  waiting_ = true;
  Decision d{Next::waitSlot, {}, std::nullopt};
  if (!std::exchange(told_limit_, true)) {
    d.line = fmt::format("{} connections open; further connections wait until one ends", max_);
  }
  return d;
}

AcceptGate::Decision AcceptGate::failed(const boost::system::error_code& ec) {
  if (!transient(ec)) return {Next::fail, {}, std::nullopt};
  pause_ = pause_.count() == 0 ? std::chrono::nanoseconds(kFirstAcceptPause)
                               : std::min<std::chrono::nanoseconds>(pause_ * 2, kMaxAcceptPause);
  return {Next::pause, pause_, std::nullopt};
}

bool AcceptGate::ended() {
  if (open_ > 0) --open_;
  return std::exchange(waiting_, false);
}

bool AcceptGate::transient(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    // Out of descriptors, buffers or memory: connections ending will give them back.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // The connection was gone before it was taken, or the network failed under it; the
    // listener is fine (Linux reports pending network errors through accept).
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// ---- FailureReports ------------------------------------------------------------------------

bool FailureReports::first(const Error& err) {
  // Failures without a cause of their own share one: their texts are not told apart.
  const auto& cause = err.cause();
  if (std::find(seen_.begin(), seen_.end(), cause) != seen_.end()) return false;
  seen_.push_back(cause);
  return true;
}

// ---- SessionSlot ---------------------------------------------------------------------------

SessionSlot::SessionSlot(asio::any_io_executor ex, std::shared_ptr<yamux::Session> session)
    : session_(std::move(session)),
      changed_(std::move(ex), asio::steady_timer::time_point::max()) {}

void SessionSlot::set(std::shared_ptr<yamux::Session> session) {
  session_ = std::move(session);
  changed_.cancel();
}

SwapFunc SessionSlot::swapper() {
  return
      [self = shared_from_this()](std::shared_ptr<yamux::Session> s) { self->set(std::move(s)); };
}

namespace {

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kNoThrow);
}

asio::awaitable<void> waitTimer(asio::steady_timer* t) { co_await t->async_wait(kNoThrow); }

}  // namespace

asio::awaitable<std::shared_ptr<yamux::Session>> SessionSlot::wait(ContextPtr ctx,
                                                                   std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (ctx->cancelled()) co_return nullptr;
    if (session_ && !session_->isClosed()) co_return session_;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return nullptr;
    co_await (waitTimer(&changed_) || sleepFor(deadline - now) || ctx->done());
  }
}

// ---- ServeForward --------------------------------------------------------------------------

namespace {

// What the accept loop and its connections share.
struct Forwarding {
  Forwarding(asio::any_io_executor ex, ContextPtr c, std::shared_ptr<SessionSlot> s,
             ForwardTarget t, ForwardReport r)
      : ctx(std::move(c)),
        slot(std::move(s)),
        target(std::move(t)),
        report(std::move(r)),
        slot_freed(std::move(ex), asio::steady_timer::time_point::max()) {}

  // Shows `err` unless a failure of its cause was shown since the last connection went through,
  // or the command is shutting down (what fails then is the shutdown's doing).
  void failure(const Error& err) {
    if (ctx->cancelled() || !reports.first(err)) return;
    report(err);
  }

  ContextPtr ctx;
  std::shared_ptr<SessionSlot> slot;
  ForwardTarget target;
  ForwardReport report;
  AcceptGate gate;
  FailureReports reports;
  // Accepting is told once per cause for the whole run: connections going through say
  // nothing about descriptors coming back for good.
  FailureReports accept_reports;
  asio::steady_timer slot_freed;  // cancelled when a connection ends while accepting waits
};

// A stream on a live session: waits out an outage up to kSessionWait, and a session that
// turns out dead when the stream is asked for counts as one.
asio::awaitable<Result<std::shared_ptr<yamux::Stream>>> openStreamWhenUp(Forwarding* f) {
  const auto deadline = std::chrono::steady_clock::now() + kSessionWait;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    auto session = co_await f->slot->wait(f->ctx, std::max<std::chrono::nanoseconds>(left, {}));
    if (!session) {
      co_return Error(make_error_code(Errc::noSession),
                      fmt::format("no tunnel to the broker for {}; connection closed",
                                  text::formatDuration(kSessionWait)));
    }
    auto opened = co_await session->openStream();
    if (opened || !session->isClosed()) co_return opened;
  }
}

asio::awaitable<void> forwardConn(std::shared_ptr<Forwarding> f, tcp::socket conn) {
  auto local = makeNetConn(std::move(conn));
  auto opened = co_await openStreamWhenUp(f.get());
  if (!opened) {
    local->close();
    f->failure(opened.error().is(Errc::noSession) ? opened.error()
                                                  : opened.error().wrap("open stream"));
    co_return;
  }
  auto stream = streamConn(std::move(*opened));
  struct CloseBoth {
    ReadWriteCloserPtr stream, local;
    ~CloseBoth() {
      stream->close();
      local->close();
    }
  } close_both{stream, local};

  ConnectHeaders headers{{"X-Cluster", {f->target.cluster}}};
  if (auto w = co_await WriteConnect(*stream, f->target.target, headers); !w) {
    f->failure(w.error());
    co_return;
  }
  auto reader = std::make_unique<BufferedReader>(stream);
  if (auto r = co_await ReadConnectResponse(*reader); !r) {
    f->failure(r.error());
    co_return;
  }
  f->reports.succeeded();
  // Bytes that came with the answer go first; without any, the stream itself is the source,
  // and the copy writes straight from its receive buffer.
  ReadWriteCloserPtr remote = stream;
  if (!reader->buffered().empty()) remote = NewDrainedReadWriteCloser(stream, std::move(reader));
  // Reads from the local program of 64 KiB, a whole yamux frame: half the receives and frames
  // of the default, while the buffer and the frame copied from it stay in the cache.
  CopyOptions copy;
  copy.BufSize = kLocalReadSize;
  co_await CopyStreams(f->ctx, local, remote, copy);
}

// One listener's accepting; the listeners of one command share the gate and the session.
asio::awaitable<Result<void>> acceptLoop(std::shared_ptr<Forwarding> f,
                                         std::shared_ptr<tcp::acceptor> acceptor) {
  auto ex = co_await asio::this_coro::executor;
  const ContextPtr ctx = f->ctx;
  for (;;) {
    auto [ec, conn] = co_await acceptor->async_accept(kNoThrow);
    if (ctx->cancelled()) co_return Result<void>{};
    if (ec) {
      auto d = f->gate.failed(ec);
      if (d.next == AcceptGate::Next::fail) co_return Error(ec);
      // Running out of descriptors is worth a line, once; a connection reset before it was
      // taken is the client's business.
      if (ec == boost::system::errc::too_many_files_open ||
          ec == boost::system::errc::too_many_files_open_in_system ||
          ec == boost::system::errc::no_buffer_space ||
          ec == boost::system::errc::not_enough_memory) {
        const Error err(ec, fmt::format("accept: {} (retrying)", ec.message()));
        if (f->accept_reports.first(err)) f->report(err);
      }
      co_await (sleepFor(d.pause) || ctx->done());
      continue;
    }
    // Interactive traffic (a shell, a dev server's websocket) must not wait for Nagle.
    boost::system::error_code ignored;
    conn.set_option(tcp::no_delay(true), ignored);
    auto d = f->gate.accepted();
    asio::co_spawn(ex, forwardConn(f, std::move(conn)), [f](std::exception_ptr) {
      if (f->gate.ended()) f->slot_freed.cancel();
    });
    if (d.line) f->report(Error(*d.line));
    if (d.next == AcceptGate::Next::waitSlot) {
      co_await (waitTimer(&f->slot_freed) || ctx->done());
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> ServeForward(ContextPtr ctx,
                                           std::vector<std::shared_ptr<tcp::acceptor>> acceptors,
                                           std::shared_ptr<SessionSlot> slot, ForwardTarget target,
                                           ForwardReport report) {
  auto ex = co_await asio::this_coro::executor;
  auto f =
      std::make_shared<Forwarding>(ex, ctx, std::move(slot), std::move(target), std::move(report));
  if (acceptors.size() == 1) co_return co_await acceptLoop(f, acceptors[0]);
  // Whichever listener fails first ends the command; the other stops accepting with it.
  auto first = co_await (acceptLoop(f, acceptors[0]) || acceptLoop(f, acceptors[1]));
  co_return std::visit([](auto& r) { return std::move(r); }, first);
}

}  // namespace corvane::tunnel
