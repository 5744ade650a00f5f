#include "tunnel/yamux/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::tunnel::yamux {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Large reads: on a busy stream one read carries many frames, and the core consumes them all
// in one pass. Not larger: the decrypted bytes are copied on into the streams' buffers, and
// that copy is cheap only while they are still in the cache.
constexpr std::size_t kReadBufferSize = 64 * 1024;

// Waits on a timer used as a wake-up signal. True when the operation itself was cancelled
// (rather than woken), so the caller gives up.
asio::awaitable<bool> waitCancelled(asio::steady_timer& waker) {
  bool refused = false;
  try {
    co_await waker.async_wait(kNoThrow);
  } catch (const boost::system::system_error&) {
    refused = true;  // cancelled before the wait began
  }
  if (refused) co_return true;
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Result<std::shared_ptr<Session>> Session::client(std::unique_ptr<ByteStream> transport,
                                                 Config config) {
  if (auto why = validate(config)) {
    return Error(make_error_code(Errc::invalidConfig), "invalid configuration: " + *why);
  }
  auto s = std::make_shared<Session>(std::move(transport), std::move(config));
  asio::co_spawn(s->executor_, readLoop(s), asio::detached);
  asio::co_spawn(s->executor_, writeLoop(s), asio::detached);
  asio::co_spawn(s->executor_, timerLoop(s), asio::detached);
  return s;
}

Session::Session(std::unique_ptr<ByteStream> transport, Config config)
    : executor_(transport->executor()),
      transport_(std::move(transport)),
      core_(std::move(config), Clock::now()),
      write_waker_(executor_, TimePoint::max()),
      timer_(executor_, TimePoint::max()),
      open_waker_(executor_, TimePoint::max()),
      closed_waker_(executor_, TimePoint::max()),
      rbuf_(new std::byte[kReadBufferSize]) {}

Session::~Session() = default;

void Session::close() {
  core_.close();
  afterCore();
}

void Session::probe(std::chrono::nanoseconds within) {
  core_.probe(Clock::now(), within);
  afterCore();
}

void Session::afterCore() {
  if (core_.hasOutput()) write_waker_.cancel();
  core_.takeWakeups(woken_);
  for (StreamId id : woken_) {
    if (auto it = streams_.find(id); it != streams_.end()) it->second->wake();
  }
  if (core_.takeOpenSlotEvent()) open_waker_.cancel();
  if (core_.closed()) {
    if (!transport_closed_) {
      transport_closed_ = true;
      transport_->close();
      closed_waker_.cancel();
      write_waker_.cancel();
      open_waker_.cancel();
      timer_.cancel();
    }
    return;
  }
  if (core_.nextDeadline() < timer_at_) timer_.cancel();
}

asio::awaitable<void> Session::readLoop(std::shared_ptr<Session> self) {
  while (!self->core_.closed()) {
    auto [ec, n] =
        co_await self->transport_->readSome(asio::buffer(self->rbuf_.get(), kReadBufferSize));
    if (ec) {
      self->core_.connectionFailed(Error(ec).wrap("connection"));
    } else {
      self->core_.setTime(Clock::now());
      self->core_.receive(std::span<const std::byte>(self->rbuf_.get(), n));
    }
    self->afterCore();
  }
}

asio::awaitable<void> Session::writeLoop(std::shared_ptr<Session> self) {
  SessionCore& core = self->core_;
  for (;;) {
    auto spans = core.takeOutput(Clock::now());
    if (spans.empty()) {
      if (core.closed()) break;
      co_await self->write_waker_.async_wait(kNoThrow);
      continue;
    }
    self->wbufs_.clear();
    for (auto sp : spans) self->wbufs_.emplace_back(sp.data(), sp.size());
    auto [ec, n] = co_await self->transport_->write(self->wbufs_);
    core.outputDone(!ec);
    if (ec) core.connectionFailed(Error(ec).wrap("connection"));
    self->afterCore();
  }
}

asio::awaitable<void> Session::timerLoop(std::shared_ptr<Session> self) {
  while (!self->core_.closed()) {
    self->timer_at_ = self->core_.nextDeadline();
    self->timer_.expires_at(self->timer_at_);
    co_await self->timer_.async_wait(kNoThrow);
    self->timer_at_ = TimePoint::max();
    self->core_.onTimer(Clock::now());
    self->afterCore();
  }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::openStream() {
  for (;;) {
    auto r = core_.openStream(Clock::now());
    if (r.error) co_return Error(r.error);
    if (!r.wait) {
      auto stream = std::make_shared<Stream>(shared_from_this(), r.id);
      streams_.emplace(r.id, stream.get());
      afterCore();
      co_return stream;
    }
    bool cancelled = co_await waitCancelled(open_waker_);
    if (cancelled) co_return Error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> Session::closed() { return waitClosed(shared_from_this()); }

asio::awaitable<void> Session::waitClosed(std::shared_ptr<Session> self) {
  bool cancelled = false;
  while (!cancelled && !self->core_.closed()) {
    cancelled = co_await waitCancelled(self->closed_waker_);
  }
}

// ---------------------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Session> session, StreamId id)
    : session_(std::move(session)),
      id_(id),
      read_waker_(session_->executor_, TimePoint::max()),
      write_waker_(session_->executor_, TimePoint::max()) {}

Stream::~Stream() {
  session_->streams_.erase(id_);
  session_->core_.release(id_);
  session_->afterCore();
}

void Stream::wake() {
  read_waker_.cancel();
  write_waker_.cancel();
}

asio::awaitable<Result<std::size_t>> Stream::read(asio::mutable_buffer buf) {
  std::span<std::byte> out(static_cast<std::byte*>(buf.data()), buf.size());
  if (out.empty()) co_return std::size_t{0};
  SessionCore& core = session_->core_;
  for (;;) {
    core.setTime(Clock::now());
    auto r = core.read(id_, out);
    session_->afterCore();  // reading may have earned the broker more window
    if (r.error) co_return Error(r.error);
    if (r.n > 0) co_return r.n;
    bool cancelled = co_await waitCancelled(read_waker_);
    if (cancelled) {
      // Bytes that already landed in `buf` are the caller's, cancelled or not.
      if (std::size_t n = core.abandonRead(id_)) co_return n;
      co_return Error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<Result<std::span<const std::byte>>> Stream::peek() {
  SessionCore& core = session_->core_;
  for (;;) {
    std::span<const std::byte> view;
    auto r = core.peek(id_, view);
    if (r.error) co_return Error(r.error);
    if (r.n > 0) co_return view;
    bool cancelled = co_await waitCancelled(read_waker_);
    if (cancelled) co_return Error(asio::error::operation_aborted);
  }
}

void Stream::consume(std::size_t n) {
  session_->core_.setTime(Clock::now());
  session_->core_.consume(id_, n);
  session_->afterCore();  // consuming may have earned the broker more window
}

asio::awaitable<Result<std::size_t>> Stream::write(asio::const_buffer buf) {
  std::span<const std::byte> data(static_cast<const std::byte*>(buf.data()), buf.size());
  if (data.empty()) co_return std::size_t{0};
  // One writer at a time, or two writes' frames would interleave on the stream.
  while (writing_) {
    bool cancelled = co_await waitCancelled(write_waker_);
    if (cancelled) co_return Error(asio::error::operation_aborted);
  }
  writing_ = true;
  SessionCore& core = session_->core_;
  std::size_t queued = 0;
  boost::system::error_code failed;
  while (queued < data.size()) {
    // Copied into the output: the write is done once queued, so the writer sends the frames
    // of several writes (and streams) in one batch instead of one round trip per write.
    core.setTime(Clock::now());
    auto r = core.write(id_, data.subspan(queued), /*copy=*/true);
    session_->afterCore();
    if (r.error) {
      failed = r.error;
      break;
    }
    queued += r.n;
    if (r.n == 0) {
      bool cancelled = co_await waitCancelled(write_waker_);
      if (cancelled) {
        failed = asio::error::operation_aborted;
        break;
      }
    }
  }
  // The frames queued above point into `buf`: the write may not complete, cancelled or not,
  // until the connection has taken them. That wait is bounded by the write timeout.
  if (core.unsentPayload(id_) > 0) {
    bool rethrow = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (core.unsentPayload(id_) > 0) co_await write_waker_.async_wait(kNoThrow);
    co_await asio::this_coro::throw_if_cancelled(rethrow);
  }
  writing_ = false;
  write_waker_.cancel();  // a writer queued behind this one
  if (failed) co_return Error(failed);
  co_return queued;
}

void Stream::close() {
  session_->core_.closeStream(id_, Clock::now());
  session_->afterCore();
}

void Stream::reset() {
  session_->core_.resetStream(id_);
  session_->afterCore();
}

}  // namespace corvane::tunnel::yamux
