#pragma once
// A yamux client session over one connection, driven from coroutines on one io_context.
//
//   auto session = Session::client(makeByteStream(std::move(tls)), config);
//   auto stream = co_await (*session)->openStream();
//   co_await (*stream)->write(asio::buffer(request));
//   auto n = co_await (*stream)->read(asio::buffer(reply));   // eof at the end of the stream
//
// Every operation honours Asio per-operation cancellation, so it can be raced against a timer
// (`co_await (stream->read(buf) || timer.async_wait(use_awaitable))`). Errors carry a cause in
// the yamux category: "stream closed", "session shutdown", "stream reset"...
//
// The session owns the connection; it lives until it is closed or fails, even when nobody
// holds it. Whoever opens it closes it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"
#include "tunnel/yamux/byte_stream.hpp"
#include "tunnel/yamux/config.hpp"
#include "tunnel/yamux/core.hpp"

namespace corvane::tunnel::yamux {

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the session's background tasks; fails only for a configuration that cannot work.
  static Result<std::shared_ptr<Session>> client(std::unique_ptr<ByteStream> transport,
                                                 Config config);

  // A new stream; waits while the accept backlog is full of unacknowledged opens.
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> openStream();
  // Ends every stream and the connection.
  void close();
  // The broker must answer a ping within `within`, or the session ends ("keepalive timeout").
  void probe(std::chrono::nanoseconds within);
  bool isClosed() const { return core_.closed(); }
  // Completes once the session has ended, for whatever reason (or when cancelled).
  boost::asio::awaitable<void> closed();
  // Why the session ended; "session shutdown" after `close()`.
  const Error& closeReason() const { return core_.closeReason(); }
  std::size_t streamCount() const { return core_.streamCount(); }
  // The measured round trip (zero before the first ping answer), and how much the tuning has
  // added to the streams' receive windows in all.
  Clock::duration roundTrip() const { return core_.roundTrip(); }
  std::uint64_t tunedReceiveWindow() const { return core_.tunedWindowTotal(); }
  boost::asio::any_io_executor executor() const { return executor_; }

  Session(std::unique_ptr<ByteStream> transport, Config config);
  ~Session();

 private:
  friend class Stream;

  static boost::asio::awaitable<void> readLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> writeLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> timerLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> waitClosed(std::shared_ptr<Session> self);
  // Hands out what the core produced: wakes streams and loops, closes the connection once.
  void afterCore();

  boost::asio::any_io_executor executor_;
  std::unique_ptr<ByteStream> transport_;
  SessionCore core_;
  boost::asio::steady_timer write_waker_;
  boost::asio::steady_timer timer_;
  TimePoint timer_at_ = TimePoint::max();
  boost::asio::steady_timer open_waker_;
  boost::asio::steady_timer closed_waker_;
  bool transport_closed_ = false;
  std::unordered_map<StreamId, Stream*> streams_;
  std::vector<StreamId> woken_;
  // Left uninitialised: an idle session keeps only the pages its reads have touched.
  std::unique_ptr<std::byte[]> rbuf_;
  std::vector<boost::asio::const_buffer> wbufs_;
};

class Stream {
 public:
  // Some bytes into `buf`; asio eof once the broker has closed its half and all is read.
  boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer buf);
  // Like `read` without the copy: at least one received byte where it landed, valid until
  // `consume` (one reader at a time, using either this or `read`).
  boost::asio::awaitable<Result<std::span<const std::byte>>> peek();
  // The first `n` bytes of the last `peek` are read; the broker gets the window back.
  void consume(std::size_t n);
  // All of `buf`, as far as the broker grants window; "stream closed" after `close()`.
  boost::asio::awaitable<Result<std::size_t>> write(boost::asio::const_buffer buf);
  // Half-close: the broker sees the end of the stream; reading goes on.
  void close();
  // Abandons the stream in both directions.
  void reset();
  StreamId id() const { return id_; }
  const std::shared_ptr<Session>& session() const { return session_; }

  Stream(std::shared_ptr<Session> session, StreamId id);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

 private:
  friend class Session;
  void wake();

  std::shared_ptr<Session> session_;
  StreamId id_;
  boost::asio::steady_timer read_waker_;
  boost::asio::steady_timer write_waker_;
  bool writing_ = false;
};

}  // namespace corvane::tunnel::yamux
