#include "tunnel/copy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>
#include <tuple>
#include <vector>

#include "tunnel/error.hpp"

namespace corvane::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::int64_t kDefaultBufSize = 32 * 1024;
constexpr std::chrono::milliseconds kDefaultDeadlineRefresh = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::seconds(60);

Error timeoutError() { return Error(asio::error::timed_out, "i/o timeout"); }

// The end of the stream reads "EOF", the way the broker-facing messages show it.
Error eofError() { return Error(asio::error::eof, "EOF"); }

template <class Socket>
class SocketConn final : public NetConn, public std::enable_shared_from_this<SocketConn<Socket>> {
 public:
  explicit SocketConn(Socket s) : s_(std::move(s)), deadline_(s_.get_executor()) {
    // Reads and writes are tried at once first (see tryNow); waiting is always asynchronous.
    boost::system::error_code ignored;
    s_.non_blocking(true, ignored);
  }

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    if (closed_) co_return closedConnError();
    if (deadline_passed_) co_return timeoutError();
    // The read runs on a slot of its own so that the deadline can cancel it alone (a read
    // deadline leaves writes alone); the caller's cancellation is passed on to it.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return Error(asio::error::operation_aborted);
    }
    auto outer = state.slot();
    if (outer.is_connected()) {
      outer.assign([sig = &read_cancel_](asio::cancellation_type t) { sig->emit(t); });
    }
    boost::system::error_code ec;
    std::size_t n = tryNow(ec, [&](boost::system::error_code& e) { return s_.read_some(buf, e); });
    while (ec == asio::error::would_block) {
      // Readiness, not a read, is awaited: the read was just tried.
      std::tie(ec) = co_await s_.async_wait(
          Socket::wait_read, asio::bind_cancellation_slot(read_cancel_.slot(), kNoThrow));
      if (!ec) n = tryNow(ec, [&](boost::system::error_code& e) { return s_.read_some(buf, e); });
    }
    if (outer.is_connected()) outer.clear();
    if (!ec) co_return n;
    if (closed_) co_return closedConnError();
    if (ec == asio::error::operation_aborted && deadline_passed_) co_return timeoutError();
    if (ec == asio::error::eof) co_return eofError();
    co_return Error(ec);
  }

  asio::awaitable<Result<std::size_t>> write(asio::const_buffer buf) override {
    if (closed_) co_return closedConnError();
    boost::system::error_code ec;
    std::size_t n = tryNow(ec, [&](boost::system::error_code& e) { return s_.write_some(buf, e); });
    if (ec == asio::error::would_block || (!ec && n < buf.size())) {
      auto [ec2, more] = co_await asio::async_write(s_, buf + n, kNoThrow);
      ec = ec2;
      n += more;
    }
    if (!ec) co_return n;
    if (closed_) co_return closedConnError();
    co_return Error(ec);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    s_.shutdown(Socket::shutdown_both, ignored);
    s_.close(ignored);
    deadline_.cancel();
  }

  void setReadDeadline(Clock::time_point at) override {
    ++deadline_gen_;
    deadline_passed_ = false;
    if (at <= Clock::now()) {
      expire();
      return;
    }
    deadline_.expires_at(at);
    deadline_.async_wait(
        [weak = this->weak_from_this(), gen = deadline_gen_](const boost::system::error_code& ec) {
          if (ec) return;  // replaced by a later deadline, or closed
          auto self = weak.lock();
          if (self && self->deadline_gen_ == gen) self->expire();
        });
  }

 private:
  void expire() {
    deadline_passed_ = true;
    read_cancel_.emit(asio::cancellation_type::terminal);
  }

  // A socket with data waiting (or room to send) takes the operation without a round through
  // the reactor: on a busy connection that saves a queued completion and a poll per chunk.
  // would_block says the operation has to wait.
  template <class Op>
  static std::size_t tryNow(boost::system::error_code& ec, Op op) {
    std::size_t n = op(ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
  }

  Socket s_;
  asio::steady_timer deadline_;
  asio::cancellation_signal read_cancel_;
  std::uint64_t deadline_gen_ = 0;
  bool deadline_passed_ = false;
  bool closed_ = false;
};

class YamuxStreamConn final : public ReadWriteCloser, public BufferedSource {
 public:
  explicit YamuxStreamConn(std::shared_ptr<yamux::Stream> s) : s_(std::move(s)) {}

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buf) override {
    return s_->read(buf);
  }
  asio::awaitable<Result<asio::const_buffer>> peek() override {
    auto v = co_await s_->peek();
    if (!v) co_return v.error();
    co_return asio::const_buffer(v->data(), v->size());
  }
  void consume(std::size_t n) override { s_->consume(n); }
  asio::awaitable<Result<std::size_t>> write(asio::const_buffer buf) override {
    return s_->write(buf);
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    s_->close();
  }

 private:
  std::shared_ptr<yamux::Stream> s_;
  bool closed_ = false;
};

// What the tasks of one CopyStreams share: the two ends, the derived scope, the close-both
// step and the queue of outcomes.
struct Joint {
  Joint(ContextPtr scope, ReadWriteCloserPtr a_end, ReadWriteCloserPtr b_end)
      : ctx(std::move(scope)),
        a(std::move(a_end)),
        b(std::move(b_end)),
        ticker(ctx->executor()),
        outcome_ready(ctx->executor(), Clock::time_point::max()) {}

  // At most once: a, then b. A copy still waiting on an end that a close does not wake (a
  // half-closed stream whose sandbox side is still silent) is told to stop as well.
  void closeBoth() {
    if (closed) return;
    closed = true;
    a->close();
    b->close();
    for (auto& s : stop) s.emit(asio::cancellation_type::terminal);
  }

  void refresh(std::chrono::milliseconds idle) {
    auto at = Clock::now() + idle;
    for (auto* d : deadliners) d->setReadDeadline(at);
  }

  void finish(Result<void> outcome) {
    outcomes.push_back(std::move(outcome));
    ctx->cancel();
    closeBoth();
    outcome_ready.cancel();
  }

  ContextPtr ctx;
  ReadWriteCloserPtr a, b;
  std::vector<ReadDeadliner*> deadliners;
  bool closed = false;
  asio::cancellation_signal stop[2];
  asio::steady_timer ticker;
  asio::steady_timer outcome_ready;
  std::vector<Result<void>> outcomes;  // in the order the directions ended
};

asio::awaitable<void> watch(std::shared_ptr<Joint> j, std::chrono::milliseconds period,
                            std::chrono::milliseconds idle) {
  while (!j->ctx->cancelled()) {
    j->ticker.expires_after(period);
    co_await j->ticker.async_wait(kNoThrow);
    if (j->ctx->cancelled()) break;
    j->refresh(idle);
  }
  j->closeBoth();
}

// From a source that lends out its own buffer: whatever has arrived goes on in one write, and
// no byte is copied on the way.
asio::awaitable<Result<void>> copyInPlace(Joint& j, BufferedSource& src, ReadWriteCloser& dst) {
  while (!j.closed) {
    auto v = co_await src.peek();
    if (!v) co_return v.error();
    if (j.closed) break;
    auto w = co_await dst.write(*v);
    if (!w) co_return w.error();
    src.consume(v->size());
  }
  co_return Result<void>{};
}

asio::awaitable<void> copyDirection(std::shared_ptr<Joint> j, ReadWriteCloser* src,
                                    ReadWriteCloser* dst, std::size_t size) {
  // Stopping arrives as a cancelled operation, handled below like any failed one.
  co_await asio::this_coro::throw_if_cancelled(false);
  Result<void> outcome;
  std::unique_ptr<std::byte[]> buf;
  if (auto* in_place = dynamic_cast<BufferedSource*>(src)) {
    outcome = co_await copyInPlace(*j, *in_place, *dst);
  } else {
    buf.reset(new std::byte[size]);
  }
  while (buf && !j->closed) {
    auto n = co_await src->read(asio::buffer(buf.get(), size));
    if (!n) {
      outcome = n.error();
      break;
    }
    if (j->closed) break;
    auto w = co_await dst->write(asio::buffer(buf.get(), *n));
    if (!w) {
      outcome = w.error();
      break;
    }
  }
  // Once both ends are closed, whatever failed here failed because of that.
  if (!outcome && j->closed) outcome = closedConnError();
  j->finish(benignFilter(outcome));
}

}  // namespace

std::shared_ptr<NetConn> makeNetConn(asio::ip::tcp::socket socket) {
  return std::make_shared<SocketConn<asio::ip::tcp::socket>>(std::move(socket));
}

std::shared_ptr<NetConn> makeNetConn(asio::local::stream_protocol::socket socket) {
  return std::make_shared<SocketConn<asio::local::stream_protocol::socket>>(std::move(socket));
}

ReadWriteCloserPtr streamConn(std::shared_ptr<yamux::Stream> stream) {
  return std::make_shared<YamuxStreamConn>(std::move(stream));
}

Error closedConnError() { return Error(make_error_code(Errc::connClosed)); }

CopyOptions CopyOptions::withDefaults() const {
  CopyOptions o = *this;
  if (o.BufSize <= 0) o.BufSize = kDefaultBufSize;
  if (o.DeadlineRefresh.count() <= 0) o.DeadlineRefresh = kDefaultDeadlineRefresh;
  if (o.IdleTimeout.count() <= 0) o.IdleTimeout = kDefaultIdleTimeout;
  return o;
}

bool isClosedConnErr(const Result<void>& err) {
  return !err && err.error().cause() == condition::closed;
}

Result<void> benignFilter(const Result<void>& err) {
  if (err) return err;
  if (err.error().is(asio::error::eof)) return {};
  if (isClosedConnErr(err)) return {};
  return err;
}

asio::awaitable<Result<void>> CopyStreams(ContextPtr ctx, ReadWriteCloserPtr a,
                                          ReadWriteCloserPtr b, CopyOptions opts) {
  opts = opts.withDefaults();
  auto j = std::make_shared<Joint>(ctx->child(), std::move(a), std::move(b));
  for (auto* end : {j->a.get(), j->b.get()}) {
    if (auto* d = dynamic_cast<ReadDeadliner*>(end)) j->deadliners.push_back(d);
  }
  j->refresh(opts.IdleTimeout);
  std::weak_ptr<Joint> weak = j;
  j->ctx->onCancel([weak] {
    if (auto jj = weak.lock()) jj->ticker.cancel();
  });

  auto ex = j->ctx->executor();
  asio::co_spawn(ex, watch(j, opts.DeadlineRefresh, opts.IdleTimeout), asio::detached);
  auto size = static_cast<std::size_t>(opts.BufSize);
  // The completion handlers keep the joint, whose signals the copies' cancellation slots
  // point into, alive until each copy has wound down completely.
  auto keep = [j](std::exception_ptr) {};
  asio::co_spawn(ex, copyDirection(j, j->b.get(), j->a.get(), size),
                 asio::bind_cancellation_slot(j->stop[0].slot(), keep));
  asio::co_spawn(ex, copyDirection(j, j->a.get(), j->b.get(), size),
                 asio::bind_cancellation_slot(j->stop[1].slot(), keep));

  // The copies own what they use, so a caller that gives up need not wait for them: closing
  // both ends stops them.
  auto state = co_await asio::this_coro::cancellation_state;
  while (j->outcomes.size() < 2) {
    if (state.cancelled() != asio::cancellation_type::none) {
      j->ctx->cancel();
      j->closeBoth();
      co_return Error(asio::error::operation_aborted);
    }
    co_await j->outcome_ready.async_wait(kNoThrow);
  }
  j->ctx->cancel();
  j->closeBoth();
  for (auto& o : j->outcomes) {
    if (!o) co_return o;
  }
  co_return Result<void>{};
}

}  // namespace corvane::tunnel
