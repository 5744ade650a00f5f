#pragma once
// Joining two byte streams: a forwarded local TCP connection and the tunnel stream that
// carries it to the sandbox. Bytes are copied both ways until either side ends; there is no
// half-close, so the end of one direction ends the other too.
//
//   auto local = makeNetConn(std::move(socket));
//   auto remote = NewDrainedReadWriteCloser(streamConn(stream), std::move(reader));
//   co_await CopyStreams(ctx, local, remote, {});   // both ends are closed when it returns

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "context/context.hpp"
#include "error/error.hpp"
#include "tunnel/yamux/session.hpp"

namespace corvane::tunnel {

// One end of a joined connection.
class ReadWriteCloser {
 public:
  virtual ~ReadWriteCloser() = default;
  // At least one byte into `buf`, or an error; asio's eof once the other side has finished.
  virtual boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer buf) = 0;
  // All of `buf`, or an error.
  virtual boost::asio::awaitable<Result<std::size_t>> write(boost::asio::const_buffer buf) = 0;
  // Ends this side. Idempotent.
  virtual void close() = 0;
};

using ReadWriteCloserPtr = std::shared_ptr<ReadWriteCloser>;

// An end that can bound how long its reads wait: a network connection.
class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  // A read still waiting at `at`, and every later one, fails with "i/o timeout" until a new
  // deadline is set.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point at) = 0;
};

// An end that keeps what it received in a buffer of its own and can lend it out in place, so
// a copy writes straight from there instead of through a buffer of its own.
class BufferedSource {
 public:
  virtual ~BufferedSource() = default;
  // At least one received byte, valid until consume(); errors as read() gives them.
  virtual boost::asio::awaitable<Result<boost::asio::const_buffer>> peek() = 0;
  // The first `n` bytes of the last peek() have been written on.
  virtual void consume(std::size_t n) = 0;
};

// A stream socket as an end: reads and writes go straight to the socket, with no buffer of
// its own. Reads honour the read deadline and close(); after close() every operation fails
// with "use of closed network connection".
class NetConn : public ReadWriteCloser, public ReadDeadliner {};

std::shared_ptr<NetConn> makeNetConn(boost::asio::ip::tcp::socket socket);
std::shared_ptr<NetConn> makeNetConn(boost::asio::local::stream_protocol::socket socket);

// A yamux stream as an end, and a BufferedSource: the stream's receive buffer is lent out.
// close() is the stream's half-close; the stream is reset only if it is dropped without being
// closed.
ReadWriteCloserPtr streamConn(std::shared_ptr<yamux::Stream> stream);

struct CopyOptions {
  // Bytes in each direction's buffer; 32,768 when 0 or below.
  std::int64_t BufSize = 0;
  // How often the read deadlines are pushed ahead; 10 s when 0 or below.
  std::chrono::milliseconds DeadlineRefresh{0};
  // How far ahead of now each refresh sets them; 60 s when 0 or below.
  std::chrono::milliseconds IdleTimeout{0};

  CopyOptions withDefaults() const;
};

// Copies a→b and b→a, each direction through its own buffer of BufSize bytes (a source that
// is a BufferedSource is written on straight from its own buffer instead), until either
// direction ends (end of stream or an error) or `ctx` is cancelled; then closes both ends and
// waits for the other direction to stop. Returns the first error benignFilter keeps, or
// success. While it runs, the read deadline of each end that offers one is kept IdleTimeout
// ahead.
boost::asio::awaitable<Result<void>> CopyStreams(ContextPtr ctx, ReadWriteCloserPtr a,
                                                 ReadWriteCloserPtr b, CopyOptions opts);

// Success for the ordinary ways a joined connection ends (end of stream, an end already
// closed); any other error as it is.
Result<void> benignFilter(const Result<void>& err);
// Whether the error is an operation on an end that was closed (`condition::closed`): a
// connection closed here, the multiplexer's closed stream or ended session, however wrapped.
// Told by the cause, never the text. False for success.
bool isClosedConnErr(const Result<void>& err);

// The error of an operation on a closed network connection.
Error closedConnError();

}  // namespace corvane::tunnel
